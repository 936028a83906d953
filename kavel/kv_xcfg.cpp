/*
 * Holds configuration documents parsed from JSON, keeps a table of them by asset id, and reads
 * typed members out of them. A load reads the whole file into memory, runs parse_limited
 * (RapidJSON's iterative reader feeding a depth-counting builder) into a fresh document, and swaps
 * it in only on success, so a failed load or reload keeps the previous content. The table is a
 * function-local map from id to its source file and shared document: building or adding a folder
 * enters and loads documents, and reloading re-reads each one from its recorded file. Each typed
 * reader finds the member, checks its type, and reports a mismatch without touching the output.
 */
#include "kavel/kv_xcfg.h"

#include <sys/stat.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>

#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "kavel/kv_msg.h"
#include "kavel/kv_osi.h"

namespace {

// Upper bound on a document file: 256 shifted left by 20 bits, that is 256 MiB.
constexpr size_t MAX_DOCUMENT_BYTES = size_t{256} << 20;
// Initial capacity, in bytes, of each document's working stack while values are built; it is
// passed to every document that new_document creates.
constexpr size_t PARSE_STACK_CAPACITY = 1024;

// Maps RapidJSON's parse error codes to their English descriptions; any code outside 1 to 17, the
// no-error code included, gives "Unknown error.".
const char* parse_error_text(rapidjson::ParseErrorCode code) {
    switch (code) {
        case 1: return "The document is empty.";
        case 2: return "The document root must not be followed by other values.";
        case 3: return "Invalid value.";
        case 4: return "Missing a name for object member.";
        case 5: return "Missing a colon after a name of object member.";
        case 6: return "Missing a comma or '}' after an object member.";
        case 7: return "Missing a comma or ']' after an array element.";
        case 8: return "Incorrect hex digit after \\u escape in string.";
        case 9: return "The surrogate pair in string is invalid.";
        case 10: return "Invalid escape character in string.";
        case 11: return "Missing a closing quotation mark in string.";
        case 12: return "Invalid encoding in string.";
        case 13: return "Number too big to be stored in double.";
        case 14: return "Miss fraction part in number.";
        case 15: return "Miss exponent in number.";
        case 16: return "Terminate parsing due to Handler error.";
        case 17: return "Unspecific syntax error.";
        default: return "Unknown error.";
    }
}

// Hands the reader's events to the document, refusing nesting deeper than the limit.
class DepthLimitedBuilder {
public:
    explicit DepthLimitedBuilder(kv_JsonDocument& doc) : _doc(doc) {}
    bool Null() { return _doc.Null(); }
    bool Bool(bool b) { return _doc.Bool(b); }
    bool Int(int i) { return _doc.Int(i); }
    bool Uint(unsigned u) { return _doc.Uint(u); }
    bool Int64(int64_t i) { return _doc.Int64(i); }
    bool Uint64(uint64_t u) { return _doc.Uint64(u); }
    bool Double(double d) { return _doc.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return _doc.RawNumber(s, n, copy); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return _doc.String(s, n, copy); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return _doc.Key(s, n, copy); }
    // The depth is checked before the document sees the opening, so a refused level is never
    // started. A false return stops the reader, which then reports a handler error, and too_deep
    // records why it stopped.
    bool StartObject() { return _enter() && _doc.StartObject(); }
    // A closing only follows an accepted opening, so the depth returns to what it was before that
    // level.
    bool EndObject(rapidjson::SizeType n) {
        --depth;
        return _doc.EndObject(n);
    }
    bool StartArray() { return _enter() && _doc.StartArray(); }
    bool EndArray(rapidjson::SizeType n) {
        --depth;
        return _doc.EndArray(n);
    }

    // Current nesting of objects and arrays; scalars do not count and the root container is level
    // 1, so with a limit of 128 the 129th nested opening is refused.
    int depth = 0;
    bool too_deep = false;

private:
    bool _enter() {
        if (++depth <= KV_XCFG_MAX_DEPTH) return true;
        too_deep = true;
        return false;
    }
    kv_JsonDocument& _doc;
};

// The whole file in one buffer; false (with a message) on a read error or a file above the bound.
bool read_whole_file(FILE* fb, std::unique_ptr<char[]>& text, size_t& size) {
    // fstat on the descriptor of the already open file gives the size without opening it again; a
    // failed call or a negative size answers false.
    struct stat st {};
    if (::fstat(::fileno(fb), &st) != 0 || st.st_size < 0) return false;
    size = static_cast<size_t>(st.st_size);
    if (size > MAX_DOCUMENT_BYTES) {
        kv_print("_load(): the file is larger than %zu bytes\n", MAX_DOCUMENT_BYTES);
        return false;
    }
    // One byte beyond the file size is allocated; the parse only covers the bytes counted in size.
    text.reset(new char[size + 1]);  // not zeroed: every byte is read over
    // fread may return fewer bytes than fstat reported, for instance when the file shrank
    // meanwhile. In that case size becomes the count actually read, and only ferror makes the read
    // fail.
    size = std::fread(text.get(), 1, size, fb);
    return !std::ferror(fb);
}

// The one parse of the engine: iterative, so that no input can exhaust the call stack, and
// refusing documents nested deeper than KV_XCFG_MAX_DEPTH.
template <typename Stream>
rapidjson::ParseResult parse_limited(Stream& stream, kv_JsonDocument& doc, bool& too_deep) {
    rapidjson::Reader reader;
    rapidjson::ParseResult result;
    DepthLimitedBuilder builder(doc);
    // Populate hands back only the document, so the reader's result is captured inside the
    // generator; the generator's false return tells Populate that generation failed.
    auto generate = [&](kv_JsonDocument&) {
        result = reader.Parse<rapidjson::kParseIterativeFlag>(stream, builder);
        return !result.IsError();
    };
    doc.Populate(generate);
    too_deep = builder.too_deep;
    return result;
}

std::unique_ptr<kv_JsonDocument> new_document() {
    // A null allocator makes the document own a pool with the default 64 KiB chunks.
    return std::make_unique<kv_JsonDocument>(nullptr, PARSE_STACK_CAPACITY);
}

const kv_JsonValue& empty_object() {
    // One shared, never-modified empty object stands in for any document that has no usable root;
    // it is built on first use.
    static const kv_JsonValue value(rapidjson::kObjectType);
    return value;
}

// Narrowing that stays defined for doubles beyond the float range.
float narrow_to_float(double d) {
    // NaN passes through as a float NaN. Everything else, infinities included, is clamped first,
    // because converting an out-of-range double to float is undefined: 1e300 becomes FLT_MAX and
    // -1e300 becomes -FLT_MAX.
    if (std::isnan(d)) return static_cast<float>(d);
    return static_cast<float>(std::clamp(d, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

void report_type(const char* key, const char* expected) {
    kv_print("xcfg: member \"%s\" must be %s; the default is kept\n", key, expected);
}

// Answers null for a value that is not an object as well as for a missing key, so callers can pass
// any value.
const kv_JsonValue* find_member(const kv_JsonValue& obj, const char* key) {
    if (!obj.IsObject()) return nullptr;
    const auto it = obj.FindMember(key);
    return it == obj.MemberEnd() ? nullptr : &it->value;
}

bool read_vec2(const kv_JsonValue& v, kv_vec2& out) {
    // Only the first two elements are checked and used: [1, 2, 3] gives (1, 2), while [1] or [1,
    // "a"] is refused and leaves out untouched.
    if (!v.IsArray() || v.Size() < 2 || !v[0].IsNumber() || !v[1].IsNumber()) return false;
    out = {narrow_to_float(v[0].GetDouble()), narrow_to_float(v[1].GetDouble())};
    return true;
}

// Each entry keeps the file it came from: a document whose first load failed has no stored
// path of its own, yet must load once its file is mended and the table is reloaded.
struct CfgEntry {
    kv_str file;
    kv_XCFG_Ref cfg;
};

// A function-local static, so the table exists on first use whatever the order of static
// initialisation.
std::unordered_map<kv_str, CfgEntry>& cfg_table() {
    static std::unordered_map<kv_str, CfgEntry> table;
    return table;
}

// The map has no order, so the ids are copied and sorted; both public lists therefore come out in
// the same repeatable asset-id order.
std::vector<kv_str> sorted_ids() {
    std::vector<kv_str> ids;
    ids.reserve(cfg_table().size());
    for (const auto& entry : cfg_table()) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

// Starts with an empty document and _loaded false, so jdoc answers the shared empty object until a
// parse succeeds.
kv_XCFG::kv_XCFG() : _document(new_document()) {}

const kv_JsonValue& kv_XCFG::jdoc() const {
    if (!_loaded || !_document->IsObject()) return empty_object();
    return *_document;
}

template <typename Stream>
bool kv_XCFG::_parse(Stream& stream) {
    // A fresh document is swapped in only on success: a failed reload keeps the old
    // content, and the old pool is released instead of growing with every reload.
    std::unique_ptr<kv_JsonDocument> fresh = new_document();
    bool too_deep = false;
    const rapidjson::ParseResult result = parse_limited(stream, *fresh, too_deep);
    if (result.IsError()) {
        // Nesting past the limit surfaces from the reader as a handler error, so a line naming the
        // real cause is printed before the generic one.
        if (too_deep) kv_print("_load(): nesting deeper than %d levels\n", KV_XCFG_MAX_DEPTH);
        // The offset is the byte position in the input where the reader stopped.
        kv_print("rapidjson parse error: %s\n\tat: %d\n", parse_error_text(result.Code()),
                 static_cast<int>(result.Offset()));
        return false;
    }
    // The old document and its pool are freed here, after the new one is complete.
    _document = std::move(fresh);
    _loaded = true;
    return true;
}

// Unlike _parse, this parses straight into the caller's document. A nesting refusal replaces the
// reader's generic handler-error text with "Nesting too deep.".
bool kv_json_parse(const char* data, size_t size, kv_JsonDocument& out, kv_str* error) {
    rapidjson::MemoryStream stream(data, size);
    bool too_deep = false;
    const rapidjson::ParseResult result = parse_limited(stream, out, too_deep);
    if (result.IsError() && error) *error = too_deep ? "Nesting too deep." : parse_error_text(result.Code());
    return !result.IsError();
}

// The writer holds a reference to the buffer, so the buffer must be declared, and therefore
// constructed, first.
struct kv_JsonWriter::Impl {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer{buffer};
};

kv_JsonWriter::kv_JsonWriter() : _impl(std::make_unique<Impl>()) {}
kv_JsonWriter::~kv_JsonWriter() = default;
// Each call goes straight to the writer in the order it is made; the caller must pair openings
// with closings and put a key before each member.
void kv_JsonWriter::start_object() { _impl->writer.StartObject(); }
void kv_JsonWriter::end_object() { _impl->writer.EndObject(); }
void kv_JsonWriter::start_array() { _impl->writer.StartArray(); }
void kv_JsonWriter::end_array() { _impl->writer.EndArray(); }
void kv_JsonWriter::key(std::string_view name) {
    _impl->writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
}
void kv_JsonWriter::string(std::string_view value) {
    _impl->writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}
void kv_JsonWriter::integer(int64_t value) { _impl->writer.Int64(value); }
// The text written so far, copied out of the buffer with its exact length.
kv_str kv_JsonWriter::text() const { return kv_str(_impl->buffer.GetString(), _impl->buffer.GetSize()); }

kv_str kv_json_write(const kv_JsonValue& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return kv_str(buffer.GetString(), buffer.GetSize());
}

kv_str kv_json_write_pretty(const kv_JsonValue& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    // Indents by two spaces and keeps each array on a single line.
    writer.SetIndent(' ', 2);
    writer.SetFormatOptions(rapidjson::kFormatSingleLineArray);
    value.Accept(writer);
    return kv_str(buffer.GetString(), buffer.GetSize());
}

void kv_XCFG::_load(const kv_str& p_path) {
    // An empty path reloads from the stored path through one recursive call; with no stored path
    // the call fails.
    if (p_path.empty()) {
        if (!_path.empty()) {
            const kv_str stored = _path;
            _load(stored);
            return;
        }
        KV_FAIL_COND_TRUE(p_path.empty());
    }
    // Binary mode, so the bytes reach the parser unchanged.
    FILE* fb = std::fopen(p_path.c_str(), "rb");
    KV_FAIL_COND_NULL(fb);
    // The whole file is read at once and parsed from memory, which is faster than a
    // buffered file stream; the size bound keeps a stray huge file from exhausting memory.
    std::unique_ptr<char[]> text;
    size_t size = 0;
    const bool read = read_whole_file(fb, text, size);
    // The file is closed before the read result is checked, so a failed read does not leave it
    // open.
    std::fclose(fb);
    KV_FAIL_COND_TRUE(!read);
    rapidjson::MemoryStream stream(text.get(), size);
    if (!_parse(stream)) {
        KV_ERROR_AT();
        return;
    }
    // The path is stored only after a successful parse, so get_path names the last file that
    // loaded.
    _path = p_path;
}

void kv_XCFG::_load_text(const char* data, size_t size) {
    // Parses from memory like _load but never touches _path, so a later empty-path reload still
    // reads the stored file.
    rapidjson::MemoryStream stream(data, size);
    if (!_parse(stream)) KV_ERROR_AT();
}

void kv_vfs_build_cfg_assets(const kv_str& dir) {
    // Clearing drops the table's handles. Documents still held elsewhere through kv_XCFG_Ref stay
    // alive but are no longer in the table.
    cfg_table().clear();
    kv_vfs_add_cfg_assets(dir);
}

void kv_vfs_add_cfg_assets(const kv_str& dir) {
    kv_OSI* osi = kv_OSI::get_instance();
    KV_FAIL_COND_NULL(osi);
    const std::vector<kv_str> names = osi->list_dir_shallow(dir);
    std::map<kv_str, kv_str> files;  // id -> file name; a later file with the same id wins
    static const kv_str SUFFIX = ".xcf";
    for (const kv_str& name : names) {
        // The suffix test is case-sensitive, so "a.XCF" is skipped.
        if (name.size() < SUFFIX.size() || name.compare(name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) != 0)
            continue;
        // The id is the name up to its first dot: "enemy.boss.xcf" and "enemy.xcf" both give
        // "enemy", and whichever is listed later overwrites the other here.
        files[name.substr(0, name.find('.'))] = name;
    }
    auto& table = cfg_table();
    for (const auto& [id, name] : files) {
        // An id entered by an earlier build or add keeps its document.
        if (table.count(id)) continue;
        auto cfg = std::make_shared<kv_XCFG>();
        cfg->set_asset_id(id);
        // The entry is made before loading, so a file that fails to load still sits in the table,
        // unloaded, and a later reload retries it from this file.
        table[id] = {dir + "/" + name, cfg};
        cfg->_load(dir + "/" + name);
    }
}

bool kv_vfs_has_cfg_asset(const kv_str& asset_id) { return cfg_table().count(asset_id) != 0; }

kv_XCFG_Ref kv_vfs_get_cfg_asset(const kv_str& asset_id) {
    const auto& table = cfg_table();
    const auto it = table.find(asset_id);
    return it == table.end() ? kv_XCFG_Ref() : it->second.cfg;
}

std::vector<kv_str> kv_vfs_cfg_asset_ids() { return sorted_ids(); }

std::vector<kv_XCFG_Ref> kv_vfs_cfg_assets() {
    std::vector<kv_XCFG_Ref> all;
    // at() cannot miss here, because every id comes from the same table.
    for (const kv_str& id : sorted_ids()) all.push_back(cfg_table().at(id).cfg);
    return all;
}

void kv_vfs_reload_cfg_assets() {
    // Each document is loaded from the file its entry records, in the map's unspecified order; a
    // failure keeps that document's previous content.
    for (const auto& [id, entry] : cfg_table()) entry.cfg->_load(entry.file);
}

void kv_vfs_clear_cfg_assets() { cfg_table().clear(); }

// Any element that is not an array of at least two numbers is reported and discards the whole
// list: [[1, 2], [3]] gives an empty list, never a partial one. Extra elements of a point are
// ignored.
kv_PolyData __jdoc_vec2_list_helper(const kv_JsonValue& p_M) {
    kv_PolyData ret;
    KV_FAIL_COND_TRUE_V(!p_M.IsArray(), ret);
    const auto jda = p_M.GetArray();
    ret.reserve(jda.Size());
    for (rapidjson::SizeType i = 0; i < jda.Size(); ++i) {
        KV_FAIL_COND_TRUE_V(!jda[i].IsArray(), kv_PolyData());
        const auto vec2_array = jda[i].GetArray();
        KV_FAIL_COND_TRUE_V(vec2_array.Size() < 2, kv_PolyData());
        KV_FAIL_COND_TRUE_V(!vec2_array[0].IsNumber() || !vec2_array[1].IsNumber(), kv_PolyData());
        ret.push_back({narrow_to_float(vec2_array[0].GetDouble()), narrow_to_float(vec2_array[1].GetDouble())});
    }
    return ret;
}

bool kv_xcfg_read(const kv_JsonValue& obj, const char* key, bool& out) {
    const kv_JsonValue* v = find_member(obj, key);
    if (!v) return false;
    if (!v->IsBool()) {
        report_type(key, "a boolean");
        return false;
    }
    out = v->GetBool();
    return true;
}

bool kv_xcfg_read(const kv_JsonValue& obj, const char* key, int32_t& out) {
    const kv_JsonValue* v = find_member(obj, key);
    if (!v) return false;
    // IsInt holds only for integers that fit in 32 bits. A larger one such as 3000000000 is
    // neither Int nor Double, so it is reported.
    if (v->IsInt()) {
        out = v->GetInt();
        return true;
    }
    // Integral values written as floating numbers ("3.0") are accepted when they fit.
    if (v->IsDouble()) {
        const double d = v->GetDouble();
        // The value must be whole and within range: 3.0 gives 3, while 3.5 or 1e10 is refused.
        if (std::trunc(d) == d && d >= INT32_MIN && d <= INT32_MAX) {
            out = static_cast<int32_t>(d);
            return true;
        }
    }
    report_type(key, "a 32-bit integer");
    return false;
}

bool kv_xcfg_read(const kv_JsonValue& obj, const char* key, uint32_t& out) {
    const kv_JsonValue* v = find_member(obj, key);
    if (!v) return false;
    // A negative integer such as -1 is neither Uint nor Double, so it falls through to the report;
    // 7.0 is accepted as 7.
    if (v->IsUint()) {
        out = v->GetUint();
        return true;
    }
    if (v->IsDouble()) {
        const double d = v->GetDouble();
        if (std::trunc(d) == d && d >= 0 && d <= UINT32_MAX) {
            out = static_cast<uint32_t>(d);
            return true;
        }
    }
    report_type(key, "an unsigned 32-bit integer");
    return false;
}

bool kv_xcfg_read(const kv_JsonValue& obj, const char* key, float& out) {
    const kv_JsonValue* v = find_member(obj, key);
    if (!v) return false;
    // Any number is accepted, integers included, and narrowed to float with clamping.
    if (!v->IsNumber()) {
        report_type(key, "a number");
        return false;
    }
    out = narrow_to_float(v->GetDouble());
    return true;
}

bool kv_xcfg_read(const kv_JsonValue& obj, const char* key, kv_str& out) {
    const kv_JsonValue* v = find_member(obj, key);
    if (!v) return false;
    if (!v->IsString()) {
        report_type(key, "a string");
        return false;
    }
    // The length-based assign keeps any embedded NUL characters.
    out.assign(v->GetString(), v->GetStringLength());
    return true;
}

bool kv_xcfg_read(const kv_JsonValue& obj, const char* key, kv_vec2& out) {
    const kv_JsonValue* v = find_member(obj, key);
    if (!v) return false;
    if (!read_vec2(*v, out)) {
        report_type(key, "an array of two numbers");
        return false;
    }
    return true;
}

bool kv_xcfg_read(const kv_JsonValue& obj, const char* key, kv_PolyData& out) {
    const kv_JsonValue* v = find_member(obj, key);
    if (!v) return false;
    // Only the outer type is checked here. Malformed points are reported by the helper, which
    // makes out an empty list while this call still answers true.
    if (!v->IsArray()) {
        report_type(key, "an array of points");
        return false;
    }
    out = __jdoc_vec2_list_helper(*v);
    return true;
}

// A missing member and a mistyped one both give null; only the mistyped one is reported.
const kv_JsonValue* kv_xcfg_object(const kv_JsonValue& obj, const char* key) {
    const kv_JsonValue* v = find_member(obj, key);
    if (!v) return nullptr;
    if (!v->IsObject()) {
        report_type(key, "an object");
        return nullptr;
    }
    return v;
}

const kv_JsonValue* kv_xcfg_array(const kv_JsonValue& obj, const char* key) {
    const kv_JsonValue* v = find_member(obj, key);
    if (!v) return nullptr;
    if (!v->IsArray()) {
        report_type(key, "an array");
        return nullptr;
    }
    return v;
}
