// KelNet packet bytes: the PKTByteVector that every transport carries, the wire type codes
// and the big-endian reader and writers used by records, message bodies and effect payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "kavel/kv_types.h"

// The largest packet (message id and body) either transport carries: a WebSocket frame's length is
// 16-bit, and the UDP hosts neither take nor send a larger one. Records that would not fit after
// their message id are refused by the encoder, so nothing is built that a transport then drops.
inline constexpr size_t KELNET_MAX_PACKET = 65535;

// Wire type codes of record fields.
enum PKTType : uint8_t {
    PKT_BOOL = 0,
    PKT_STRING = 1,
    PKT_STRING_LIST = 2,
    PKT_U8 = 3,
    PKT_U16 = 4,
    PKT_U32 = 5,
    PKT_U64 = 6,
    PKT_I8 = 7,
    PKT_I16 = 8,
    PKT_I32 = 9,
    PKT_I64 = 10,
    PKT_F32 = 11,
    PKT_F64 = 12,
};

const char* pkt_type_name(PKTType type);

// Integers and floats of 1, 2, 4 or 8 bytes that travel big-endian.
template <class T>
concept PKTWireValue = (std::is_integral_v<T> || std::is_floating_point_v<T>) && !std::is_same_v<T, bool> &&
                       (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

// The compilers' builtin behind std::bit_cast: the browser build's standard library (emscripten
// 3.1.6) does not have std::bit_cast itself.
template <PKTWireValue T>
constexpr auto pkt_to_bits(T value) {
    if constexpr (sizeof(T) == 1) return __builtin_bit_cast(uint8_t, value);
    else if constexpr (sizeof(T) == 2) return __builtin_bit_cast(uint16_t, value);
    else if constexpr (sizeof(T) == 4) return __builtin_bit_cast(uint32_t, value);
    else return __builtin_bit_cast(uint64_t, value);
}

// Loads a big-endian value from `at`, which the caller has checked to hold sizeof(T) bytes.
template <PKTWireValue T>
T pkt_load_be(const uint8_t* at) {
    decltype(pkt_to_bits(T{})) bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i) bits = static_cast<decltype(bits)>((bits << 8) | at[i]);
    return __builtin_bit_cast(T, bits);
}

// Stores a value big-endian at `at` and advances it; the caller sized the buffer beforehand.
template <PKTWireValue T>
void pkt_store_be(uint8_t*& at, T value) {
    auto bits = pkt_to_bits(value);
    for (size_t i = sizeof(T); i-- > 0;) {
        at[i] = static_cast<uint8_t>(bits & 0xFF);
        bits = static_cast<decltype(bits)>(bits >> 8);
    }
    at += sizeof(T);
}

// One packet: byte 0 is the message id, the rest is the body.
class PKTByteVector {
public:
    PKTByteVector() = default;
    PKTByteVector(std::initializer_list<uint8_t> bytes) : _bytes(bytes) {}
    PKTByteVector(const uint8_t* data, size_t size) : _bytes(data, data + size) {}

    void push_back(uint8_t byte) { _bytes.push_back(byte); }
    void append(const uint8_t* data, size_t size) { _bytes.insert(_bytes.end(), data, data + size); }
    void append(const PKTByteVector& other) { append(other.data(), other.size()); }
    // Grows by `count` bytes and returns the index of the first one, for writers that store in place.
    size_t reserve_back(size_t count) {
        const size_t at = _bytes.size();
        _bytes.resize(at + count);
        return at;
    }
    void push_front(uint8_t byte) { _bytes.insert(_bytes.begin(), byte); }
    // Takes the message id off a received packet; an empty packet yields 0, which no handler accepts.
    uint8_t pop_front() {
        if (_bytes.empty()) return 0;
        const uint8_t first = _bytes.front();
        _bytes.erase(_bytes.begin());
        return first;
    }

    // Big-endian value at `index`; false (and `out` untouched) when any byte lies past the end.
    template <PKTWireValue T>
    bool read_be(size_t index, T& out) const {
        if (index > _bytes.size() || _bytes.size() - index < sizeof(T)) return false;
        out = pkt_load_be<T>(_bytes.data() + index);
        return true;
    }

    void reserve(size_t capacity) { _bytes.reserve(capacity); }
    void clear() { _bytes.clear(); }
    bool empty() const { return _bytes.empty(); }
    size_t size() const { return _bytes.size(); }
    uint8_t* data() { return _bytes.data(); }
    const uint8_t* data() const { return _bytes.data(); }
    uint8_t& operator[](size_t i) { return _bytes[i]; }
    uint8_t operator[](size_t i) const { return _bytes[i]; }
    auto begin() const { return _bytes.begin(); }
    auto end() const { return _bytes.end(); }
    bool operator==(const PKTByteVector&) const = default;

private:
    std::vector<uint8_t> _bytes;
};

// Appends a value big-endian (two's complement for signed integers, IEEE 754 bits for floats).
template <PKTWireValue T>
void pkt_append_be(PKTByteVector& out, T value) {
    const size_t start = out.reserve_back(sizeof(T));
    uint8_t* at = out.data() + start;
    pkt_store_be(at, value);
}

inline void pkt_append_u16(PKTByteVector& out, uint16_t v) { pkt_append_be(out, v); }
inline void pkt_append_u32(PKTByteVector& out, uint32_t v) { pkt_append_be(out, v); }
inline void pkt_append_i32(PKTByteVector& out, int32_t v) { pkt_append_be(out, v); }
inline void pkt_append_i64(PKTByteVector& out, int64_t v) { pkt_append_be(out, v); }
inline void pkt_append_f32(PKTByteVector& out, float v) { pkt_append_be(out, v); }

// Variable-length integers of the compact codings: seven bits a byte, least significant first,
// the top bit set on every byte but the last. Signed values go zigzag, small magnitudes short.
constexpr uint64_t pkt_zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
constexpr int64_t pkt_unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }
inline void pkt_append_varint(PKTByteVector& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}
inline void pkt_append_signed_varint(PKTByteVector& out, int64_t v) { pkt_append_varint(out, pkt_zigzag(v)); }

// Sequential reader over untrusted bytes: every read is checked against the end and a
// failed read leaves the cursor where it was.
class PKTReader {
public:
    PKTReader(const uint8_t* data, size_t size) : _data(data), _size(size) {}
    explicit PKTReader(const PKTByteVector& bytes) : _data(bytes.data()), _size(bytes.size()) {}

    template <PKTWireValue T>
    bool read(T& out) {
        if (remaining() < sizeof(T)) return false;
        out = pkt_load_be<T>(_data + _cursor);
        _cursor += sizeof(T);
        return true;
    }
    // The next `count` bytes, or null when fewer remain.
    const uint8_t* take(size_t count) {
        if (remaining() < count) return nullptr;
        const uint8_t* at = _data + _cursor;
        _cursor += count;
        return at;
    }
    bool skip(size_t count) { return take(count) != nullptr; }
    // A varint of at most ten bytes (the tenth holding the top bit only).
    bool read_varint(uint64_t& out) {
        uint64_t v = 0;
        for (size_t i = 0, shift = 0; shift < 64; ++i, shift += 7) {
            if (remaining() <= i) return false;
            const uint8_t b = _data[_cursor + i];
            if (shift == 63 && b > 1) return false;
            v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) {
                _cursor += i + 1;
                out = v;
                return true;
            }
        }
        return false;
    }
    bool read_signed_varint(int64_t& out) {
        uint64_t u = 0;
        if (!read_varint(u)) return false;
        out = pkt_unzigzag(u);
        return true;
    }

    size_t cursor() const { return _cursor; }
    size_t size() const { return _size; }
    size_t remaining() const { return _size - _cursor; }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _cursor = 0;
};

// Malformed packets are dropped; this counts them for the diagnostics.
void pkt_count_malformed();
uint64_t pkt_malformed_count();
