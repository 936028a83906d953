// Configuration documents: one parsed JSON file (kv_XCFG), the asset table of the documents
// under cfg/ (built once by the game's start-up, reloaded on request) and the typed readers
// that record parsers (from_xcfg) use. This module is the only one that includes RapidJSON.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <rapidjson/document.h>

#include "kavel/kv_polygon.h"
#include "kavel/kv_types.h"

using kv_JsonValue = rapidjson::Value;
using kv_JsonDocument = rapidjson::Document;

// Deeper nesting is refused as a parse error, so that nothing walks a hostile document without bound.
inline constexpr int KV_XCFG_MAX_DEPTH = 128;

// Parses JSON text from outside (a server's message, a service's answer) the way documents are
// parsed: iteratively, refusing nesting deeper than KV_XCFG_MAX_DEPTH. False on any error;
// the caller reports it, with `error` (when given) holding the parser's English description.
bool kv_json_parse(const char* data, size_t size, kv_JsonDocument& out, kv_str* error = nullptr);

// Compact JSON text of a value; the writer escapes every string.
kv_str kv_json_write(const kv_JsonValue& value);
// The same, indented for people to read (documents written to files).
kv_str kv_json_write_pretty(const kv_JsonValue& value);

// Compact JSON text written piece by piece, for answers built without a document; every
// string is escaped by the writer.
class kv_JsonWriter {
public:
    kv_JsonWriter();
    ~kv_JsonWriter();
    kv_JsonWriter(const kv_JsonWriter&) = delete;
    kv_JsonWriter& operator=(const kv_JsonWriter&) = delete;

    void start_object();
    void end_object();
    void start_array();
    void end_array();
    void key(std::string_view name);
    void string(std::string_view value);
    void integer(int64_t value);
    kv_str text() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

class kv_XCFG {
public:
    kv_XCFG();

    // Loads and parses a file. An empty path reloads the stored one. A failed attempt keeps
    // the content and the loaded flag of the last successful load.
    void _load(const kv_str& p_path);
    // The same parse over bytes in memory (the path stays as it was).
    void _load_text(const char* data, size_t size);

    bool is_loaded() const { return _loaded; }
    // The root object; an empty object when the document is not loaded or its root is no object,
    // so that readers may test members without checking the root's type.
    const kv_JsonValue& jdoc() const;
    const kv_str& get_path() const { return _path; }
    const kv_str& get_asset_id() const { return _asset_id; }
    void set_asset_id(const kv_str& id) { _asset_id = id; }

private:
    template <typename Stream>
    bool _parse(Stream& stream);

    kv_str _path;
    bool _loaded = false;
    std::unique_ptr<kv_JsonDocument> _document;
    kv_str _asset_id;
};

using kv_XCFG_Ref = std::shared_ptr<kv_XCFG>;

// The asset table. Building lists the plain files of `dir`, keeps the names ending in ".xcf"
// and enters each under the name up to its first dot; a later file with the same id wins.
void kv_vfs_build_cfg_assets(const kv_str& dir = "cfg");
// Enters the documents of a further folder the same way, except that an id already in the table
// keeps its document: a file there can add documents but never replace one.
void kv_vfs_add_cfg_assets(const kv_str& dir);
bool kv_vfs_has_cfg_asset(const kv_str& asset_id);
// An empty handle for an id that is not in the table.
kv_XCFG_Ref kv_vfs_get_cfg_asset(const kv_str& asset_id);
// Both lists are in asset-id order.
std::vector<kv_str> kv_vfs_cfg_asset_ids();
std::vector<kv_XCFG_Ref> kv_vfs_cfg_assets();
// Reloads every document from the file the table found it in.
void kv_vfs_reload_cfg_assets();
void kv_vfs_clear_cfg_assets();

// An array of [x, y, ...] arrays; anything else is reported and gives an empty list.
kv_PolyData __jdoc_vec2_list_helper(const kv_JsonValue& p_M);

// Typed reads of one member of an object. A missing member (or a value that is no object)
// leaves `out` alone and answers false; a member of another type is reported and also
// leaves `out` alone.
bool kv_xcfg_read(const kv_JsonValue& obj, const char* key, bool& out);
bool kv_xcfg_read(const kv_JsonValue& obj, const char* key, int32_t& out);
bool kv_xcfg_read(const kv_JsonValue& obj, const char* key, uint32_t& out);
bool kv_xcfg_read(const kv_JsonValue& obj, const char* key, float& out);
bool kv_xcfg_read(const kv_JsonValue& obj, const char* key, kv_str& out);
bool kv_xcfg_read(const kv_JsonValue& obj, const char* key, kv_vec2& out);
bool kv_xcfg_read(const kv_JsonValue& obj, const char* key, kv_PolyData& out);
// The member if it is an object (resp. array), else null; a member of another type is reported.
const kv_JsonValue* kv_xcfg_object(const kv_JsonValue& obj, const char* key);
const kv_JsonValue* kv_xcfg_array(const kv_JsonValue& obj, const char* key);

// One key of a configuration record, described once: the record's from_xcfg reads its
// section through a table of these.
template <typename R>
struct kv_XCFG_Field {
    const char* key;
    std::variant<bool R::*, int32_t R::*, uint32_t R::*, float R::*, kv_str R::*, kv_vec2 R::*, kv_PolyData R::*>
        member;
};

// Reads every key of the table that the section holds; missing keys keep their defaults.
template <typename R>
void kv_xcfg_read_fields(const kv_JsonValue& section, R& record, std::span<const kv_XCFG_Field<R>> fields) {
    for (const kv_XCFG_Field<R>& field : fields)
        std::visit([&](auto member) { kv_xcfg_read(section, field.key, record.*member); }, field.member);
}
