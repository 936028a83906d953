/*
 * Hands the browser client's files out of memory. load reads each entry of a fixed table from one
 * folder, with an optional ".gz" copy beside it, and gives up on the whole folder when the first
 * entry, the page, cannot be read. answer then strips the query from a GET's target, looks that
 * path up among the loaded urls, and points the answer's body at the stored bytes, choosing the
 * compressed copy when kelnet_accepts_gzip allows. Because the answer points into _files, it stays
 * usable only until the next load clears them.
 */
#include "libgame/net/server/kelnet_web_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "kavel/kv_msg.h"

namespace {

// One servable file: the request path it answers, its name inside the folder and the Content-Type
// sent with it.
struct TableEntry {
    const char* url;
    const char* name;
    const char* content_type;
};

// The page first: without it nothing is served.
constexpr TableEntry TABLE[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/keldrift.js", "keldrift.js", "text/javascript; charset=utf-8"},
    {"/keldrift.wasm", "keldrift.wasm", "application/wasm"},
    {"/keldrift.data", "keldrift.data", "application/octet-stream"},
};

enum class Read { ok, missing, too_large, failed };

// Anything that is not a regular file, a directory included, counts as missing. The size is taken
// before reading, so an oversized file is refused without being loaded.
Read read_file(const std::filesystem::path& path, std::string& out) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return Read::missing;
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (error) return Read::failed;
    if (size > KelNet_WebFiles::FILE_MAX) return Read::too_large;
    std::ifstream in(path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A byte count that differs from the size taken earlier, as when the file changed during the
    // read, is a failure, just like a stream error.
    return in.bad() || out.size() != size ? Read::failed : Read::ok;
}

// Strips spaces and tabs at both ends; a blank item gives an empty string, which matches no coding
// name.
kv_str trimmed(const kv_str& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == kv_str::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// Only the first item whose name is gzip decides. Example: "br, gzip;q=0.5" reaches the item
// "gzip;q=0.5", whose weight "q=0.5" begins with "q=0" but holds a '5' after it, so gzip is
// accepted; "q=0.000" holds only zeros and dots and refuses it.
bool kelnet_accepts_gzip(const kv_str& accept_encoding) {
    size_t at = 0;
    while (at <= accept_encoding.size()) {
        // The comma is clamped to the end, so an item with no comma after it, the last or the only
        // one, is still read.
        const size_t comma = std::min(accept_encoding.find(',', at), accept_encoding.size());
        const kv_str item = accept_encoding.substr(at, comma - at);
        const size_t semicolon = item.find(';');
        if (kv_net_same_name(trimmed(item.substr(0, semicolon)), "gzip")) {
            if (semicolon == kv_str::npos) return true;
            const kv_str weight = trimmed(item.substr(semicolon + 1));
            // "q=0", "q=0.0", "q=0.000": refused; any other weight accepts.
            return !(kv_net_same_name(weight.substr(0, 3), "q=0") && weight.find_first_not_of("0.", 2) == kv_str::npos);
        }
        // After the last item `at` becomes size + 1 and the loop ends; an empty field is read as
        // one empty item and gives false.
        at = comma + 1;
    }
    return false;
}

bool KelNet_WebFiles::load(const kv_str& folder) {
    // Cleared first, so a reload whose page fails leaves nothing from the earlier load being
    // served.
    _files.clear();
    for (const TableEntry& entry : TABLE) {
        File file{entry.url, entry.content_type, {}, {}};
        const std::filesystem::path path = std::filesystem::path(folder) / entry.name;
        const Read read = read_file(path, file.body);
        if (read == Read::missing)
            kv_print("[SERVER]: web client: \"%s\" is missing\n", kv_printable_text(path.string()).c_str());
        else if (read == Read::too_large)
            kv_print("[SERVER]: web client: \"%s\" is larger than %zu bytes; not served\n",
                     kv_printable_text(path.string()).c_str(), FILE_MAX);
        else if (read == Read::failed)
            kv_print("[SERVER]: web client: \"%s\" cannot be read\n", kv_printable_text(path.string()).c_str());
        // The page is the first entry, so when it fails _files is still empty and no other file is
        // read; a later failure only drops that one file.
        if (read != Read::ok) {
            // Without the page nothing else is worth serving.
            if (_files.empty()) break;
            continue;
        }
        // A compressed copy that is missing, too large or unreadable is dropped, and the file is
        // served uncompressed only.
        if (read_file(path.string() + ".gz", file.gzip) != Read::ok) file.gzip.clear();
        _files.push_back(std::move(file));
    }
    if (_files.empty()) {
        kv_print("[SERVER]: web client: no page in \"%s\"; the web client is not served\n",
                 kv_printable_text(folder).c_str());
        return false;
    }
    kv_print("[SERVER]: web client: %zu of %zu files served from \"%s\"\n", _files.size(), std::size(TABLE),
             kv_printable_text(folder).c_str());
    return true;
}

KelNet_WebAnswer KelNet_WebFiles::answer(const kv_str& method, const kv_str& target,
                                         const kv_str& accept_encoding) const {
    KelNet_WebAnswer answer;
    // The method is compared exactly, so "get" in lower case is answered 405 as well.
    if (method != "GET") {
        answer.status = 405;
        answer.text = "Only GET is served here.\n";
        answer.headers = {{"Allow", "GET"}};
        return answer;
    }
    // "/?v=3" is looked up as "/".
    const kv_str path = target.substr(0, target.find('?'));
    const auto file = std::find_if(_files.begin(), _files.end(), [&](const File& f) { return f.url == path; });
    // The status is the answer's default, 404.
    if (file == _files.end()) {
        answer.text = "Not found.\n";
        return answer;
    }
    answer.status = 200;
    answer.content_type = file->content_type;
    // A new build under the same names is fetched again, after a check.
    answer.headers = {{"Cache-Control", "no-cache"}, {"X-Content-Type-Options", "nosniff"}};
    // Vary is sent only when a compressed copy exists, because only then does the body depend on
    // Accept-Encoding.
    if (!file->gzip.empty()) answer.headers.emplace_back("Vary", "Accept-Encoding");
    if (!file->gzip.empty() && kelnet_accepts_gzip(accept_encoding)) {
        answer.body = &file->gzip;
        answer.headers.emplace_back("Content-Encoding", "gzip");
    } else {
        answer.body = &file->body;
    }
    return answer;
}
