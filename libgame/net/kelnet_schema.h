// The schema machinery of KelNet records: each record type describes its fields once (id,
// name, wire type, member), and that one description drives encoding, decoding and the dump.
// Templates only; kelnet_records and kelnet_effects instantiate them for their types.
#pragma once

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <vector>

#include "libgame/net/kelnet_pkt.h"

// C++ type of one value of each wire type. Arrays of PKT_BOOL carry arbitrary bytes, so
// their elements are uint8_t while a single PKT_BOOL field is a bool (0 or 1 on the wire).
template <PKTType T> struct pkt_ctype;
template <> struct pkt_ctype<PKT_BOOL> { using type = bool; using element = uint8_t; };
template <> struct pkt_ctype<PKT_U8> { using type = uint8_t; using element = uint8_t; };
template <> struct pkt_ctype<PKT_U16> { using type = uint16_t; using element = uint16_t; };
template <> struct pkt_ctype<PKT_U32> { using type = uint32_t; using element = uint32_t; };
template <> struct pkt_ctype<PKT_U64> { using type = uint64_t; using element = uint64_t; };
template <> struct pkt_ctype<PKT_I8> { using type = int8_t; using element = int8_t; };
template <> struct pkt_ctype<PKT_I16> { using type = int16_t; using element = int16_t; };
template <> struct pkt_ctype<PKT_I32> { using type = int32_t; using element = int32_t; };
template <> struct pkt_ctype<PKT_I64> { using type = int64_t; using element = int64_t; };
template <> struct pkt_ctype<PKT_F32> { using type = float; using element = float; };
template <> struct pkt_ctype<PKT_F64> { using type = double; using element = double; };

template <PKTType T> inline constexpr size_t pkt_width = sizeof(typename pkt_ctype<T>::element);

enum class PKTFieldKind { scalar, string, string_list, array, record, record_array };

// Every record type specialises this with `name`, `registered_size` (0 for top-level only
// types) and the tuple `fields` in ascending id order.
template <class R> struct PKTDescription;

template <class R, PKTType T>
struct PKTScalarField {
    static constexpr PKTFieldKind kind = PKTFieldKind::scalar;
    static constexpr PKTType type = T;
    uint8_t id;
    const char* name;
    typename pkt_ctype<T>::type R::*member;
};

template <class R, PKTType T>
struct PKTArrayField {
    static constexpr PKTFieldKind kind = PKTFieldKind::array;
    static constexpr PKTType type = T;
    uint8_t id;
    const char* name;
    std::vector<typename pkt_ctype<T>::element> R::*member;
};

template <class R>
struct PKTStringField {
    static constexpr PKTFieldKind kind = PKTFieldKind::string;
    static constexpr PKTType type = PKT_STRING;
    uint8_t id;
    const char* name;
    kv_str R::*member;
};

template <class R>
struct PKTStringListField {
    static constexpr PKTFieldKind kind = PKTFieldKind::string_list;
    static constexpr PKTType type = PKT_STRING_LIST;
    uint8_t id;
    const char* name;
    std::vector<kv_str> R::*member;
};

template <class R, class N>
struct PKTRecordField {
    static constexpr PKTFieldKind kind = PKTFieldKind::record;
    using nested = N;
    uint8_t id;
    const char* name;
    N R::*member;
};

template <class R, class N>
struct PKTRecordArrayField {
    static constexpr PKTFieldKind kind = PKTFieldKind::record_array;
    using nested = N;
    uint8_t id;
    const char* name;
    std::vector<N> R::*member;
};

// Field makers; the member's C++ type must be the one of the wire type.
template <PKTType T, class R, class M>
constexpr auto pkt_field(uint8_t id, const char* name, M R::*member) {
    static_assert(std::is_same_v<M, typename pkt_ctype<T>::type>, "member type does not match the wire type");
    return PKTScalarField<R, T>{id, name, member};
}
template <PKTType T, class R, class E>
constexpr auto pkt_array(uint8_t id, const char* name, std::vector<E> R::*member) {
    static_assert(std::is_same_v<E, typename pkt_ctype<T>::element>, "element type does not match the wire type");
    return PKTArrayField<R, T>{id, name, member};
}
template <class R>
constexpr auto pkt_string(uint8_t id, const char* name, kv_str R::*member) {
    return PKTStringField<R>{id, name, member};
}
template <class R>
constexpr auto pkt_string_list(uint8_t id, const char* name, std::vector<kv_str> R::*member) {
    return PKTStringListField<R>{id, name, member};
}
template <class R, class N>
constexpr auto pkt_record(uint8_t id, const char* name, N R::*member) {
    return PKTRecordField<R, N>{id, name, member};
}
template <class R, class N>
constexpr auto pkt_record_array(uint8_t id, const char* name, std::vector<N> R::*member) {
    return PKTRecordArrayField<R, N>{id, name, member};
}

template <class F>
constexpr bool pkt_is_variable(const F&) {
    return F::kind != PKTFieldKind::scalar && F::kind != PKTFieldKind::record;
}

template <class R>
constexpr size_t pkt_variable_field_count() {
    return std::apply([](const auto&... f) { return (size_t{0} + ... + (pkt_is_variable(f) ? 1 : 0)); },
                      PKTDescription<R>::fields);
}

// Ids of the variable-length fields, in field order (the order of the header table).
template <class R>
constexpr auto pkt_variable_field_ids() {
    std::array<uint8_t, pkt_variable_field_count<R>()> ids{};
    size_t n = 0;
    std::apply([&](const auto&... f) { ((pkt_is_variable(f) ? (void)(ids[n++] = f.id) : (void)0), ...); },
               PKTDescription<R>::fields);
    return ids;
}

template <class R>
constexpr size_t pkt_header_length() {
    return 4 + 3 * pkt_variable_field_count<R>();
}

template <class R>
constexpr bool pkt_ids_ascending() {
    return std::apply(
        [](const auto&... f) {
            int previous = -1;
            bool ascending = true;
            ((ascending = ascending && static_cast<int>(f.id) > previous, previous = f.id), ...);
            return ascending;
        },
        PKTDescription<R>::fields);
}

// Bytes one nested record occupies in a body: the sum of its fields' widths. Nested records
// have no header of their own, so only fixed-width fields may appear in them.
template <class R>
constexpr size_t pkt_wire_size() {
    static_assert(pkt_variable_field_count<R>() == 0, "a nested record holds fixed-width fields only");
    return std::apply(
        [](const auto&... f) {
            auto width = [](const auto& field) -> size_t {
                using F = std::remove_cvref_t<decltype(field)>;
                if constexpr (F::kind == PKTFieldKind::scalar) return pkt_width<F::type>;
                else return pkt_wire_size<typename F::nested>();
            };
            return (size_t{0} + ... + width(f));
        },
        PKTDescription<R>::fields);
}

template <class R>
constexpr bool pkt_is_nested_type() {
    return PKTDescription<R>::registered_size != 0;
}

// ---------------------------------------------------------------------------------------
// Encoding

// A field's length for the header pass, in the wide arithmetic the caller checks for
// overflow: nested records count their registered size, which the header offsets use.
template <class R, class F>
uint64_t pkt_field_length(const F& f, const R& r) {
    if constexpr (F::kind == PKTFieldKind::scalar) {
        return pkt_width<F::type>;
    } else if constexpr (F::kind == PKTFieldKind::string) {
        return (r.*f.member).size();
    } else if constexpr (F::kind == PKTFieldKind::string_list) {
        const auto& list = r.*f.member;
        if (list.empty()) return 0;
        uint64_t total = list.size() - 1;
        for (const kv_str& s : list) total += s.size();
        return total;
    } else if constexpr (F::kind == PKTFieldKind::array) {
        return uint64_t{pkt_width<F::type>} * (r.*f.member).size();
    } else if constexpr (F::kind == PKTFieldKind::record) {
        return PKTDescription<typename F::nested>::registered_size;
    } else {
        return uint64_t{PKTDescription<typename F::nested>::registered_size} * (r.*f.member).size();
    }
}

// Why a record cannot be encoded, or null when it can: lengths and counts are 16-bit on the
// wire, and a NUL inside a string-list element would split it on the other side.
template <class R, class F>
const char* pkt_field_refusal(const F& f, const R& r) {
    if constexpr (F::kind == PKTFieldKind::array || F::kind == PKTFieldKind::record_array ||
                  F::kind == PKTFieldKind::string_list) {
        if ((r.*f.member).size() > 0xFFFF) return "element count above 65535";
    }
    if constexpr (F::kind == PKTFieldKind::string_list) {
        for (const kv_str& s : r.*f.member)
            if (s.find('\0') != kv_str::npos) return "string list element holding a NUL byte";
    }
    return nullptr;
}

// A field's bytes in the body (nested records: their fields' widths, not the registered size).
template <class R, class F>
uint64_t pkt_field_wire_length(const F& f, const R& r) {
    if constexpr (F::kind == PKTFieldKind::record) return pkt_wire_size<typename F::nested>();
    else if constexpr (F::kind == PKTFieldKind::record_array)
        return uint64_t{pkt_wire_size<typename F::nested>()} * (r.*f.member).size();
    else return pkt_field_length(f, r);
}

inline void pkt_store_bytes(uint8_t*& at, const void* data, size_t size) {
    if (size > 0) std::memcpy(at, data, size);
    at += size;
}

template <class R>
void pkt_encode_fields(const R& r, uint8_t*& at);

template <class R, class F>
void pkt_encode_field(const F& f, const R& r, uint8_t*& at) {
    if constexpr (F::kind == PKTFieldKind::scalar) {
        if constexpr (F::type == PKT_BOOL) *at++ = r.*f.member ? 1 : 0;
        else pkt_store_be(at, r.*f.member);
    } else if constexpr (F::kind == PKTFieldKind::string) {
        const kv_str& s = r.*f.member;
        pkt_store_bytes(at, s.data(), s.size());
    } else if constexpr (F::kind == PKTFieldKind::string_list) {
        const auto& list = r.*f.member;
        for (size_t i = 0; i < list.size(); ++i) {
            if (i > 0) *at++ = 0;
            pkt_store_bytes(at, list[i].data(), list[i].size());
        }
    } else if constexpr (F::kind == PKTFieldKind::array) {
        const auto& values = r.*f.member;
        if constexpr (pkt_width<F::type> == 1) pkt_store_bytes(at, values.data(), values.size());
        else for (const auto v : values) pkt_store_be(at, v);
    } else if constexpr (F::kind == PKTFieldKind::record) {
        pkt_encode_fields(r.*f.member, at);
    } else {
        for (const auto& element : r.*f.member) pkt_encode_fields(element, at);
    }
}

template <class R>
void pkt_encode_fields(const R& r, uint8_t*& at) {
    std::apply([&](const auto&... f) { (pkt_encode_field(f, r, at), ...); }, PKTDescription<R>::fields);
}

// Appends the fields of a headerless fixed-width record (a nested record or a payload layout).
template <class R>
void pkt_append_fields(const R& r, PKTByteVector& out) {
    const size_t start = out.reserve_back(pkt_wire_size<R>());
    uint8_t* at = out.data() + start;
    pkt_encode_fields(r, at);
}

// The complete envelope ("!TKP", header table, body) appended to `out`; null on success,
// else the reason the record was refused (nothing appended then).
template <class R>
const char* pkt_encode_envelope(const R& r, PKTByteVector& out) {
    static_assert(pkt_ids_ascending<R>(), "field ids must be unique and ascending");
    constexpr size_t var_count = pkt_variable_field_count<R>();
    std::array<uint64_t, var_count == 0 ? 1 : var_count> ends{};
    const char* refusal = nullptr;
    uint64_t sum = 0;
    uint64_t wire = 0;
    size_t var_index = 0;
    std::apply(
        [&](const auto&... f) {
            auto visit = [&](const auto& field) {
                if (refusal) return;
                refusal = pkt_field_refusal(field, r);
                const uint64_t len = pkt_field_length(field, r);
                if (pkt_is_variable(field)) ends[var_index++] = sum + len;
                sum += len;
                wire += pkt_field_wire_length(field, r);
            };
            (visit(f), ...);
        },
        PKTDescription<R>::fields);
    if (refusal) return refusal;
    // End offsets and the receiver's cursor are 16-bit: the body must stay below 65536 bytes.
    if (sum > 0xFFFF) return "record body above 65535 bytes";
    // The envelope travels after a one-byte message id.
    if (pkt_header_length<R>() + wire > KELNET_MAX_PACKET - 1) return "packet above 65535 bytes";

    const size_t start = out.reserve_back(pkt_header_length<R>() + static_cast<size_t>(wire));
    uint8_t* at = out.data() + start;
    pkt_store_bytes(at, "!TKP", 4);
    if constexpr (var_count > 0) {
        constexpr auto ids = pkt_variable_field_ids<R>();
        for (size_t i = 0; i < var_count; ++i) {
            *at++ = ids[i];
            // start + length - 1 in 16 bits: an empty field at offset 0 is written as 0xFFFF.
            pkt_store_be(at, static_cast<uint16_t>(ends[i] - 1));
        }
    }
    pkt_encode_fields(r, at);
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Decoding. Every read is checked against the end of the body; a false return means the
// input is malformed and the whole packet is to be dropped.

template <class R>
bool pkt_decode_fields(R& r, PKTReader& in);

template <PKTType T>
bool pkt_read_scalar(PKTReader& in, typename pkt_ctype<T>::type& out) {
    if constexpr (T == PKT_BOOL) {
        uint8_t byte = 0;
        if (!in.read(byte) || byte > 1) return false;
        out = byte == 1;
        return true;
    } else if constexpr (T == PKT_F32 || T == PKT_F64) {
        typename pkt_ctype<T>::type value{};
        if (!in.read(value) || !std::isfinite(value)) return false;
        out = value;
        return true;
    } else {
        return in.read(out);
    }
}

// Fixed-size records in a block whose length was checked once: values are loaded without further
// bounds checks, and still validated (a bool is 0 or 1, a float finite).
template <class R>
bool pkt_decode_fixed_fields(R& r, const uint8_t*& at);

template <PKTType T>
bool pkt_load_scalar(const uint8_t*& at, typename pkt_ctype<T>::type& out) {
    if constexpr (T == PKT_BOOL) {
        const uint8_t byte = *at++;
        out = byte == 1;
        return byte <= 1;
    } else {
        out = pkt_load_be<typename pkt_ctype<T>::type>(at);
        at += pkt_width<T>;
        if constexpr (T == PKT_F32 || T == PKT_F64) return std::isfinite(out);
        return true;
    }
}

template <class R>
bool pkt_decode_fixed_fields(R& r, const uint8_t*& at) {
    return std::apply(
        [&](const auto&... f) {
            auto visit = [&](const auto& field) {
                using F = std::decay_t<decltype(field)>;
                if constexpr (F::kind == PKTFieldKind::scalar) return pkt_load_scalar<F::type>(at, r.*field.member);
                else {
                    static_assert(F::kind == PKTFieldKind::record, "a fixed-size record holds scalars and records");
                    return pkt_decode_fixed_fields(r.*field.member, at);
                }
            };
            return (visit(f) && ...);
        },
        PKTDescription<R>::fields);
}

template <class R, class F>
bool pkt_decode_field(const F& f, R& r, PKTReader& in, size_t len) {
    if constexpr (F::kind == PKTFieldKind::scalar) {
        return pkt_read_scalar<F::type>(in, r.*f.member);
    } else if constexpr (F::kind == PKTFieldKind::string) {
        const uint8_t* bytes = in.take(len);
        if (!bytes) return false;
        (r.*f.member).assign(reinterpret_cast<const char*>(bytes), len);
        return true;
    } else if constexpr (F::kind == PKTFieldKind::string_list) {
        const uint8_t* bytes = in.take(len);
        if (!bytes) return false;
        auto& list = r.*f.member;
        list.clear();
        if (len == 0) return true;
        size_t start = 0;
        for (size_t i = 0; i < len; ++i) {
            if (bytes[i] != 0) continue;
            list.emplace_back(reinterpret_cast<const char*>(bytes + start), i - start);
            start = i + 1;
        }
        list.emplace_back(reinterpret_cast<const char*>(bytes + start), len - start);
        return true;
    } else if constexpr (F::kind == PKTFieldKind::array) {
        constexpr size_t width = pkt_width<F::type>;
        if (len % width != 0) return false;
        const size_t count = len / width;
        auto& values = r.*f.member;
        if (in.remaining() < len) return false;
        values.resize(count);
        if constexpr (width == 1) {
            if (count > 0) std::memcpy(values.data(), in.take(len), len);
        } else {
            for (auto& v : values)
                if (!pkt_read_scalar<F::type>(in, v)) return false;
        }
        return true;
    } else if constexpr (F::kind == PKTFieldKind::record) {
        return pkt_decode_fields(r.*f.member, in);
    } else {
        using N = typename F::nested;
        // The header counts registered size x count, the body carries wire size x count; the
        // two differ for one type, and both ends keep that arithmetic.
        constexpr size_t registered = PKTDescription<N>::registered_size;
        if (len % registered != 0) return false;
        const size_t count = len / registered;
        const uint8_t* at = in.take(count * pkt_wire_size<N>());
        if (!at) return false;
        auto& elements = r.*f.member;
        elements.resize(count);
        for (N& element : elements)
            if (!pkt_decode_fixed_fields(element, at)) return false;
        return true;
    }
}

template <class R>
bool pkt_decode_fields(R& r, PKTReader& in) {
    return std::apply([&](const auto&... f) { return (pkt_decode_field(f, r, in, 0) && ...); },
                      PKTDescription<R>::fields);
}

enum class PKTDecodeStatus { decoded, no_magic, malformed };

// Decodes an envelope into `r`. Without the magic `r` is not touched; on malformed input it
// may be partly written and the caller discards it.
template <class R>
PKTDecodeStatus pkt_decode_envelope(const uint8_t* data, size_t size, R& r) {
    if (size < 4 || data[0] != '!' || data[1] != 'T' || data[2] != 'K' || data[3] != 'P')
        return PKTDecodeStatus::no_magic;
    constexpr size_t var_count = pkt_variable_field_count<R>();
    constexpr size_t header_length = pkt_header_length<R>();
    if (size < header_length) return PKTDecodeStatus::malformed;
    // A body the sender could not have addressed with 16-bit offsets is refused outright.
    if (size - header_length > 0xFFFF) return PKTDecodeStatus::malformed;

    // End offset + 1 of each variable-length field; -1 when the header does not list it.
    std::array<int32_t, var_count == 0 ? 1 : var_count> next_offsets;
    next_offsets.fill(-1);
    if constexpr (var_count > 0) {
        constexpr auto ids = pkt_variable_field_ids<R>();
        for (size_t entry = 4; entry < header_length; entry += 3) {
            const uint8_t id = data[entry];
            const uint16_t end = pkt_load_be<uint16_t>(data + entry + 1);
            for (size_t i = 0; i < var_count; ++i)
                if (ids[i] == id) next_offsets[i] = (end + 1) & 0xFFFF;
        }
    }

    PKTReader body(data + header_length, size - header_length);
    size_t var_index = 0;
    const bool ok = std::apply(
        [&](const auto&... f) {
            auto visit = [&](const auto& field) {
                size_t len = 0;
                if (pkt_is_variable(field)) {
                    const int32_t next = next_offsets[var_index++];
                    if (next >= 0) {
                        // Lengths are taken without 16-bit wrap-around: an end before the
                        // cursor is malformed, not a huge field.
                        if (static_cast<size_t>(next) < body.cursor()) return false;
                        len = static_cast<size_t>(next) - body.cursor();
                    }
                }
                return pkt_decode_field(field, r, body, len);
            };
            return (visit(f) && ...);
        },
        PKTDescription<R>::fields);
    return ok ? PKTDecodeStatus::decoded : PKTDecodeStatus::malformed;
}

// ---------------------------------------------------------------------------------------
// Human-readable dump, for diagnostics and test failure messages.

template <class R>
void pkt_dump_fields(const R& r, kv_str& out);

template <class T>
void pkt_dump_value(T v, kv_str& out) {
    char text[48];
    if constexpr (std::is_same_v<T, bool>) std::snprintf(text, sizeof(text), "%d", v ? 1 : 0);
    else if constexpr (std::is_floating_point_v<T>) std::snprintf(text, sizeof(text), "%g", static_cast<double>(v));
    else if constexpr (std::is_signed_v<T>) std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(v));
    else std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(v));
    out += text;
}

template <class R, class F>
void pkt_dump_field(const F& f, const R& r, kv_str& out) {
    out += f.name;
    out += '=';
    if constexpr (F::kind == PKTFieldKind::scalar) {
        pkt_dump_value(r.*f.member, out);
    } else if constexpr (F::kind == PKTFieldKind::string) {
        out += '"' + r.*f.member + '"';
    } else if constexpr (F::kind == PKTFieldKind::record) {
        out += '{';
        pkt_dump_fields(r.*f.member, out);
        out += '}';
    } else {
        out += '[';
        bool first = true;
        for (const auto& element : r.*f.member) {
            if (!first) out += ", ";
            first = false;
            if constexpr (F::kind == PKTFieldKind::string_list) {
                out += '"' + element + '"';
            } else if constexpr (F::kind == PKTFieldKind::array) {
                pkt_dump_value(element, out);
            } else {
                out += '{';
                pkt_dump_fields(element, out);
                out += '}';
            }
        }
        out += ']';
    }
}

template <class R>
void pkt_dump_fields(const R& r, kv_str& out) {
    std::apply(
        [&](const auto&... f) {
            bool first = true;
            auto visit = [&](const auto& field) {
                if (!first) out += ", ";
                first = false;
                pkt_dump_field(field, r, out);
            };
            (visit(f), ...);
        },
        PKTDescription<R>::fields);
}
