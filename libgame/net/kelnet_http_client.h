// The sessions' HTTP client: JSON requests to the account service, one connection each, polled
// from the game loop. Every request carries its own tag and bearer token, so an answer is
// always handled under the tag of the request it answers, however many are in flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "kavel/kv_types.h"
#include "kavel/kv_xcfg.h"
#include "kavel/netio/kv_netio.h"

struct KelNet_HttpResponse {
    int32_t tag = 0;
    int status = 0;  // 0: no answer came (unreachable, broken off or timed out)
    kv_str body;
};

class KelNet_HttpClient {
public:
    using Handler = std::function<void(const KelNet_HttpResponse&)>;
    // A service that does not answer within this is given up on (the handler gets status 0).
    static constexpr uint32_t TIMEOUT_MS = 10000;
    // Requests waiting for an answer; more are refused (reported) until some are answered.
    static constexpr size_t MAX_IN_FLIGHT = 32;
    static constexpr size_t MAX_ANSWER_SIZE = 1024 * 1024;

    explicit KelNet_HttpClient(Handler handler, const kv_str& ca_path = "ssl/cacert.pem");

    // Starts a POST (a JSON body) or a GET. A non-empty token replaces the stored one; the stored
    // token goes out as "Authorization: Bearer". False (reported) when the request cannot go out.
    bool request(int32_t tag, const kv_str& url, bool post, const kv_str& body, const kv_str& token = {});
    // Runs what is ready, never waiting; answers reach the handler from here.
    void poll();
    // Whether a request would go out now rather than be refused for the requests in flight.
    bool can_request() const { return _in_flight < MAX_IN_FLIGHT; }

private:
    Handler _handler;
    kv_NetManager _manager;
    kv_str _token;
    kv_str _ca_path;
    kv_NetTLS _tls;
    bool _ca_loaded = false;
    size_t _in_flight = 0;
};

// An answer the service marks as refused: an object whose "fail" member is a non-zero number
// or a non-empty string (true, false and null do not count).
bool kelnet_account_failed(const kv_JsonValue& document);
