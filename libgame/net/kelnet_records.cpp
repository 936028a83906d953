/*
 * Builds a run-time schema for each record type from its compile-time description, and exposes
 * encode and decode entry points that refuse to run until that schema exists. pkt_registry_init
 * builds every schema in list order into one function-static PKTSchema per type, and
 * pkt_registry_shutdown clears them all again. Encoding checks the schema's built flag and then
 * calls pkt_encode_envelope. pkt_encode_message puts a one-byte message id in front of the
 * envelope. Decoding turns the envelope status into a bool and counts input that fails.
 */
#include "libgame/net/kelnet_records.h"

#include "kavel/kv_msg.h"

namespace {

// One static PKTSchema per record type, shared by build, teardown, find and the built checks in
// encode and decode.
template <class R>
PKTSchema& schema_of() {
    static PKTSchema schema;
    return schema;
}

// Flattens a compile-time field descriptor into a PKTField. Nested records store the nested type's
// registered size and name instead of a wire type. is_array covers both plain arrays and record
// arrays.
template <class F>
PKTField runtime_field(const F& f) {
    PKTField field;
    field.id = f.id;
    field.name = f.name;
    if constexpr (F::kind == PKTFieldKind::record || F::kind == PKTFieldKind::record_array) {
        using N = typename F::nested;
        field.is_record = 1;
        field.record_size = PKTDescription<N>::registered_size;
        field.record_name = PKTDescription<N>::name;
    } else {
        field.type = F::type;
    }
    field.is_array = F::kind == PKTFieldKind::array || F::kind == PKTFieldKind::record_array;
    return field;
}

// Each schema is built once; a second registry init changes nothing.
template <class R>
void build_schema() {
    PKTSchema& schema = schema_of<R>();
    if (schema.built) return;
    schema.name = PKTDescription<R>::name;
    schema.registered_size = PKTDescription<R>::registered_size;
    // Four magic bytes plus three bytes per variable-length field. WorldStateRecord has four such
    // fields, which gives 16.
    schema.header_length = static_cast<uint16_t>(pkt_header_length<R>());
    std::apply([&](const auto&... f) { (schema.fields.emplace(f.id, runtime_field(f)), ...); },
               PKTDescription<R>::fields);
    schema.built = true;
}

template <class R>
void teardown_schema() {
    // Clears only the fields and the built flag, so encode and decode refuse again until the next
    // init; name and sizes remain.
    PKTSchema& schema = schema_of<R>();
    schema.fields.clear();
    schema.built = false;
}

// Nested types come before the records that contain them.
template <class... R>
struct RecordTypes {
    static void build() { (build_schema<R>(), ...); }
    static void teardown() { (teardown_schema<R>(), ...); }
    static const PKTSchema* find(const kv_str& name) {
        const PKTSchema* found = nullptr;
        ((found = (!found && schema_of<R>().built && name == PKTDescription<R>::name) ? &schema_of<R>() : found), ...);
        return found;
    }
};
using AllRecords = RecordTypes<Vec2Record, PoseRecord, CharacterRecord, BulletRecord, AltSpaceItemRecord,
                               HeldWeaponRecord, WeaponStateRecord, ProximityCueRecord, InputRecord,
                               WorldStateRecord, AltSpaceRecord, SubSerialStateRecord, WeaponAssetMapRecord,
                               ProximityCueList, MapIdRecord, TextRecord, EffectRecord>;

template <class R>
PKTByteVector encode(const R& record) {
    // Outside the registry window an empty vector is returned. A refused record is logged with its
    // name and also yields an empty vector.
    KV_FAIL_COND_TRUE_V(!schema_of<R>().built, PKTByteVector());
    PKTByteVector out;
    if (const char* refusal = pkt_encode_envelope(record, out)) {
        KV_ERROR_AT(kv_str("[KelNet] cannot encode ") + PKTDescription<R>::name + ": " + refusal);
        return PKTByteVector();
    }
    return out;
}

}  // namespace

template <class R>
const char* pkt_encode_message(uint8_t id, const R& record, PKTByteVector& out) {
    // Cleared before the built check, so every failure returns with out empty. On a refusal the id
    // pushed below is removed again, so no bare id is left behind.
    out.clear();
    if (!schema_of<R>().built) return "record registry not initialised";
    out.push_back(id);
    const char* refusal = pkt_encode_envelope(record, out);
    if (refusal) out.clear();
    return refusal;
}

// The template body lives only in this file, so callers elsewhere can use pkt_encode_message and
// PKTMessageEncoder only with these seven record types.
template const char* pkt_encode_message(uint8_t, const WorldStateRecord&, PKTByteVector&);
template const char* pkt_encode_message(uint8_t, const SubSerialStateRecord&, PKTByteVector&);
template const char* pkt_encode_message(uint8_t, const WeaponAssetMapRecord&, PKTByteVector&);
template const char* pkt_encode_message(uint8_t, const ProximityCueList&, PKTByteVector&);
template const char* pkt_encode_message(uint8_t, const MapIdRecord&, PKTByteVector&);
template const char* pkt_encode_message(uint8_t, const EffectRecord&, PKTByteVector&);
template const char* pkt_encode_message(uint8_t, const InputRecord&, PKTByteVector&);

void PKTMessageEncoder::_refused(const char* record_name, const char* refusal) {
    // The first refusal sets _reported, and every later refusal through this encoder is dropped
    // silently.
    if (_reported) return;
    _reported = true;
    KV_ERROR_AT(kv_str("[KelNet] cannot encode ") + record_name + ": " + refusal + "; such messages are not sent");
}

namespace {

template <class R>
bool decode(const uint8_t* data, size_t size, R& record) {
    KV_FAIL_COND_TRUE_V(!schema_of<R>().built, false);
    // A missing magic is counted but leaves the record as it was. Malformed input falls through to
    // reset the record, because the envelope decoder may have partly written it.
    switch (pkt_decode_envelope(data, size, record)) {
    case PKTDecodeStatus::decoded:
        return true;
    case PKTDecodeStatus::no_magic:
        pkt_count_malformed();
        return false;
    case PKTDecodeStatus::malformed:
        break;
    }
    record = R();
    pkt_count_malformed();
    return false;
}

}  // namespace

void pkt_registry_init() { AllRecords::build(); }
void pkt_registry_shutdown() { AllRecords::teardown(); }
const PKTSchema* pkt_registry_find(const kv_str& record_name) { return AllRecords::find(record_name); }

PKTByteVector pkt_encode_record(const InputRecord& record) { return encode(record); }
PKTByteVector pkt_encode_record(const WorldStateRecord& record) { return encode(record); }
PKTByteVector pkt_encode_record(const AltSpaceRecord& record) { return encode(record); }
PKTByteVector pkt_encode_record(const SubSerialStateRecord& record) { return encode(record); }
PKTByteVector pkt_encode_record(const WeaponAssetMapRecord& record) { return encode(record); }
PKTByteVector pkt_encode_record(const ProximityCueList& record) { return encode(record); }
PKTByteVector pkt_encode_record(const MapIdRecord& record) { return encode(record); }
PKTByteVector pkt_encode_record(const TextRecord& record) { return encode(record); }
PKTByteVector pkt_encode_record(const EffectRecord& record) { return encode(record); }

bool pkt_decode_record(const uint8_t* data, size_t size, InputRecord& record) { return decode(data, size, record); }
bool pkt_decode_record(const uint8_t* data, size_t size, WorldStateRecord& record) {
    return decode(data, size, record);
}
bool pkt_decode_record(const uint8_t* data, size_t size, AltSpaceRecord& record) { return decode(data, size, record); }
bool pkt_decode_record(const uint8_t* data, size_t size, SubSerialStateRecord& record) {
    return decode(data, size, record);
}
bool pkt_decode_record(const uint8_t* data, size_t size, WeaponAssetMapRecord& record) {
    return decode(data, size, record);
}
bool pkt_decode_record(const uint8_t* data, size_t size, ProximityCueList& record) {
    return decode(data, size, record);
}
bool pkt_decode_record(const uint8_t* data, size_t size, MapIdRecord& record) { return decode(data, size, record); }
bool pkt_decode_record(const uint8_t* data, size_t size, TextRecord& record) { return decode(data, size, record); }
bool pkt_decode_record(const uint8_t* data, size_t size, EffectRecord& record) { return decode(data, size, record); }
