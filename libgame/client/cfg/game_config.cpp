/*
 * Maps the client's configuration document onto KD_GameConfig and builds the document's default
 * text. Tables pair JSON keys with pointers to members and are grouped into named sections, and
 * both directions use them: from_xcfg reads each section that is present through
 * kv_xcfg_read_fields, and game_config_default_document writes each field's value from a
 * default-constructed record. Bindings have a table of their own and a second pass that puts back
 * the default for any key name the input layer does not list. read_game_config makes sure a
 * non-empty file exists before loading it, and get_game_config keeps the first result for the
 * process.
 */
#include "libgame/client/cfg/game_config.h"

#include <algorithm>
#include <filesystem>
#include <span>
#include <variant>

#include "kavel/kv_input.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_osi.h"
#include "kavel/kv_xcfg.h"

namespace {

using Field = kv_XCFG_Field<KD_GameConfig>;
using BindingField = kv_XCFG_Field<KD_InputBindings>;

// Each entry pairs a JSON key with a pointer to a member; the member's type (bool, uint32_t or
// kv_str) decides how default_value_text writes it.
const Field VIDEO_FIELDS[] = {
    {"vsyncEnabled", &KD_GameConfig::vsync_enabled},
    {"initFullscreen", &KD_GameConfig::init_fullscreen},
    {"shadowsEnabled", &KD_GameConfig::shadows_enabled},
};
const Field NETWORK_FIELDS[] = {
    {"useTCPSockets", &KD_GameConfig::use_tcp_sockets},
    {"useSecureSockets", &KD_GameConfig::use_secure_sockets},
    {"accountServiceUrl", &KD_GameConfig::account_service_url},
};
const Field SIMULATOR_FIELDS[] = {
    {"expSendLatency", &KD_GameConfig::exp_send_latency},
    {"usePast2FutureInterp", &KD_GameConfig::use_past2future_interp},
    {"clientPrediction", &KD_GameConfig::client_prediction},
};
const Field INPUT_FIELDS[] = {
    {"leanVerticalFlipEnabled", &KD_GameConfig::lean_vertical_flip_enabled},
};
const Field EXPERIMENT_FIELDS[] = {
    {"mapEditorEnabled", &KD_GameConfig::map_editor_enabled},
};
// Every member is a key name (kv_str); the default document and the check below rely on it.
const BindingField BINDING_FIELDS[] = {
    {"moveUp", &KD_InputBindings::move_up},       {"moveDown", &KD_InputBindings::move_down},
    {"moveLeft", &KD_InputBindings::move_left},   {"moveRight", &KD_InputBindings::move_right},
    {"leanLeft", &KD_InputBindings::lean_left},   {"leanRight", &KD_InputBindings::lean_right},
    {"interact", &KD_InputBindings::interact},    {"sneak", &KD_InputBindings::sneak},
    {"drop", &KD_InputBindings::drop},            {"reload", &KD_InputBindings::reload},
    {"slot1", &KD_InputBindings::slot1},          {"slot2", &KD_InputBindings::slot2},
    {"slot3", &KD_InputBindings::slot3},          {"slot4", &KD_InputBindings::slot4},
    {"slot5", &KD_InputBindings::slot5},
};

// name is the key of a JSON object under the root; in_default_document set to false keeps the
// section readable but leaves it out of the generated file.
struct Section {
    const char* name;
    std::span<const Field> fields;
    bool in_default_document;
};
// Sections appear in the default document in this order, after which the bindings section is
// appended last.
const Section SECTIONS[] = {
    {"videoSettings", VIDEO_FIELDS, true},
    {"networkSettings", NETWORK_FIELDS, true},
    {"simulatorSettings", SIMULATOR_FIELDS, true},
    {"inputSettings", INPUT_FIELDS, true},
    {"experiments", EXPERIMENT_FIELDS, false},
};
// Bindings stay out of SECTIONS because their fields belong to KD_InputBindings, not
// KD_GameConfig, and they need the key-name check after reading.
constexpr const char* BINDINGS_SECTION = "inputBindings";

// The JSON text of one default value; the defaults are booleans, counts and plain ASCII
// strings (key names, a URL), so strings need no escaping.
template <typename R>
kv_str default_value_text(const R& defaults, const kv_XCFG_Field<R>& field) {
    // The member's type is tried as bool first, then uint32_t, and otherwise as kv_str; for
    // example false gives false, 50 gives 50, and KEY_W gives "KEY_W" with quotes.
    if (const auto* m = std::get_if<bool R::*>(&field.member)) return defaults.**m ? "true" : "false";
    if (const auto* m = std::get_if<uint32_t R::*>(&field.member)) return std::to_string(defaults.**m);
    return "\"" + defaults.*std::get<kv_str R::*>(field.member) + "\"";
}

template <typename R>
void append_section(kv_str& out, const char* name, std::span<const kv_XCFG_Field<R>> fields) {
    // Defaults come from a default-constructed R, so the in-class initializers in the header are
    // the only source of these values.
    const R defaults;
    out += kv_str("    \"") + name + "\": {\n";
    for (size_t i = 0; i < fields.size(); ++i) {
        out += kv_str("        \"") + fields[i].key + "\": " + default_value_text(defaults, fields[i]);
        // Every field except the last is followed by a comma; the three video fields end in ",\n",
        // ",\n" and "\n".
        out += i + 1 < fields.size() ? ",\n" : "\n";
    }
    out += "    }";
}

// Scans the input layer's key table linearly, comparing each name exactly and with case.
bool is_known_key_name(const kv_str& name) {
    const auto& table = kv_input_key_table();
    return std::any_of(table.begin(), table.end(), [&](const auto& entry) { return entry.first == name; });
}

// The check runs after reading, so it covers a name taken from the document as well as one left at
// its default because its key was absent.
void read_bindings(const kv_JsonValue& section, KD_InputBindings& bindings) {
    kv_xcfg_read_fields<KD_InputBindings>(section, bindings, BINDING_FIELDS);
    const KD_InputBindings defaults;
    for (const BindingField& field : BINDING_FIELDS) {
        const auto member = std::get<kv_str KD_InputBindings::*>(field.member);
        kv_str& name = bindings.*member;
        if (is_known_key_name(name)) continue;
        // The message names the binding's key, the rejected value and the default it falls back
        // to.
        KV_ERROR_AT(kv_str("cgame.xcf: inputBindings.") + field.key + " names no key (\"" + kv_printable_text(name) +
                    "\"); the default " + defaults.*member + " is kept");
        name = defaults.*member;
    }
}

// The cache for get_game_config; the separate flag marks it as filled, because a failed read still
// gives a value (loaded false) that is kept.
KD_GameConfig g_game_config;
bool g_game_config_read = false;

}  // namespace

// KV_FAIL_COND_TRUE_V reports an unloaded document and returns ret while loaded is still false.
KD_GameConfig KD_GameConfig::from_xcfg(const kv_XCFG& p_cfg) {
    KD_GameConfig ret;
    KV_FAIL_COND_TRUE_V(!p_cfg.is_loaded(), ret);
    ret.loaded = true;
    const kv_JsonValue& root = p_cfg.jdoc();
    // A section that kv_xcfg_object does not find leaves all of its fields at their defaults.
    for (const Section& section : SECTIONS)
        if (const kv_JsonValue* object = kv_xcfg_object(root, section.name))
            kv_xcfg_read_fields(*object, ret, section.fields);
    if (const kv_JsonValue* object = kv_xcfg_object(root, BINDINGS_SECTION)) read_bindings(*object, ret.input_bindings);
    return ret;
}

kv_str game_config_default_document() {
    // Every section written here is followed by ",\n", and the bindings section comes last without
    // one, so the output stays valid JSON whichever sections are flagged.
    kv_str out = "{\n";
    for (const Section& section : SECTIONS) {
        if (!section.in_default_document) continue;
        append_section(out, section.name, section.fields);
        out += ",\n";
    }
    append_section<KD_InputBindings>(out, BINDINGS_SECTION, BINDING_FIELDS);
    out += "\n}\n";
    return out;
}

kv_str game_config_path() { return kv_OSI::get_instance()->get_user_data_path("cgame.xcf"); }

// An existing file is left alone even if it is empty or malformed; true means the file was already
// there or has just been written.
bool ensure_game_config_file() {
    const kv_str path = game_config_path();
    KV_FAIL_COND_TRUE_V(path.empty(), false);
    kv_OSI* osi = kv_OSI::get_instance();
    if (osi->file_exists(path)) return true;
    return osi->write_private_file(game_config_default_document(), path);
}

KD_GameConfig read_game_config() {
    // When the file can neither be found nor written, a default config with loaded false is
    // returned without loading anything.
    if (!ensure_game_config_file()) return KD_GameConfig();
    const kv_str path = game_config_path();
    std::error_code ec;
    // With an error_code, file_size does not throw; the file is rewritten only when it exists and
    // is exactly zero bytes long, and the result of that write is not checked.
    if (std::filesystem::file_size(path, ec) == 0 && !ec)
        kv_OSI::get_instance()->write_private_file(game_config_default_document(), path);
    kv_XCFG document;
    document._load(path);
    return KD_GameConfig::from_xcfg(document);
}

// The first call reads and caches even a result with loaded false; later calls never read again.
const KD_GameConfig& get_game_config() {
    if (!g_game_config_read) {
        g_game_config = read_game_config();
        g_game_config_read = true;
    }
    return g_game_config;
}
