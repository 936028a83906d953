// The choice of storage behind the account service, made from its one database setting.
#include <libpq-fe.h>

#include "tools/accounts/kd_accounts_store.h"

namespace {

// Only these two prefixes, in lower case, select PostgreSQL; any other setting is taken as an
// SQLite file path.
bool is_postgres_url(const kv_str& db) { return db.starts_with("postgresql://") || db.starts_with("postgres://"); }

}  // namespace

std::unique_ptr<KD_AccountStore> kd_open_store(const kv_str& db, kv_str& error) {
    return is_postgres_url(db) ? kd_open_postgres_store(db, error) : kd_open_sqlite_store(db, error);
}

kv_str kd_store_name(const kv_str& db) {
    if (!is_postgres_url(db)) return db;
    char* parse_error = nullptr;
    PQconninfoOption* options = PQconninfoParse(db.c_str(), &parse_error);
    PQfreemem(parse_error);
    if (!options) return "(a PostgreSQL URL that cannot be read)";
    kv_str host, port, dbname;
    // The options array ends at the entry whose keyword is null.
    for (const PQconninfoOption* o = options; o->keyword; ++o) {
        if (!o->val) continue;
        const kv_str keyword = o->keyword;
        if (keyword == "host") host = o->val;
        if (keyword == "port") port = o->val;
        if (keyword == "dbname") dbname = o->val;
    }
    PQconninfoFree(options);
    return "postgresql://" + host + (port.empty() ? "" : ":" + port) + "/" + dbname;
}
