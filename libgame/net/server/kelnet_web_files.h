// The browser client's files, handed out by a match server on its one port beside the WebSocket
// upgrade ("webClient" in "hostSettings"), so that a player can open http://HOST:PORT/ and play.
// Only the names of a fixed table are served, read once from one folder at start-up: no part of
// a request ever becomes a path. A file that the folder also holds compressed ("NAME.gz", made
// by the web build) goes out compressed to a browser that accepts gzip.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kavel/kv_types.h"
#include "kavel/netio/kv_netio.h"

struct KelNet_WebAnswer {
    int status = 404;
    kv_str content_type = "text/plain; charset=utf-8";
    const std::string* body = nullptr;  // the file; null: `text`
    kv_str text;
    kv_NetHeaders headers;

    const std::string& content() const { return body ? *body : text; }
};

class KelNet_WebFiles {
public:
    // The client's files are a few megabytes; a larger one is a mistake in the folder.
    static constexpr size_t FILE_MAX = 64u * 1024 * 1024;

    // Reads the table's files from `folder`, replacing what an earlier load read. False (reported)
    // when the page is missing, in which case nothing is served; another missing or oversized
    // file is reported and answered 404 (only the files read are kept).
    bool load(const kv_str& folder);
    // The answer to one request: the file for a GET of a name in the table (a query after "?" is
    // the page's own and ignored), 405 for another method, 404 for any other target.
    KelNet_WebAnswer answer(const kv_str& method, const kv_str& target, const kv_str& accept_encoding) const;
    bool loaded() const { return !_files.empty(); }

private:
    struct File {
        kv_str url;
        kv_str content_type;
        std::string body;
        std::string gzip;  // empty: the folder holds no compressed copy
    };

    std::vector<File> _files;  // the page first
};

// Whether an Accept-Encoding field allows gzip (named, and not with q=0).
bool kelnet_accepts_gzip(const kv_str& accept_encoding);
