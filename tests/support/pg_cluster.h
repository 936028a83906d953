// A throwaway PostgreSQL cluster for one test or benchmark process: pg_virtualenv (from
// postgresql-common) makes it on a free port and drops it again when the object goes, or when
// the process that made it is gone.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

// A TCP port on 127.0.0.1 that nothing listens on now, picked by the system.
std::string kd_free_tcp_port();

class kd_PgCluster {
public:
    // Starts the cluster and waits up to a minute for it to accept connections.
    kd_PgCluster();
    ~kd_PgCluster();
    kd_PgCluster(const kd_PgCluster&) = delete;
    kd_PgCluster& operator=(const kd_PgCluster&) = delete;

    bool ready() const { return !_port.empty(); }
    // What pg_virtualenv printed, to show when the cluster did not come up.
    std::string output() const { return _virtualenv.output(); }
    // A new empty database, as a URL that carries no password; empty with `error` filled when
    // it cannot be made.
    std::string create_database(std::string& error);
    // The environment a client of the cluster needs besides the URL: libpq reads the password
    // from it, so that it never shows on a command line.
    std::vector<std::string> client_env() const { return {"PGPASSWORD=" + _password}; }

private:
    kd_TempDir _dir;
    kd_Child _virtualenv;
    std::optional<pid_t> _shell;  // the shell that keeps the cluster up while it runs
    std::string _host, _port, _user, _password;
    int _databases = 0;
};
