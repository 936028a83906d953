/*
 * Starts a disposable PostgreSQL cluster through pg_virtualenv, which runs a keeper shell for as
 * long as the cluster should live. The constructor waits for the environment file the shell writes
 * and takes host, user, password and port from it. create_database then makes numbered databases
 * on that cluster and returns a URL for each. The destructor ends the shell so that pg_virtualenv
 * removes the cluster.
 */
#include "tests/support/pg_cluster.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace {

constexpr auto START_TIMEOUT = std::chrono::seconds(60);

// The shell writes its pid and the cluster's environment (the env file last and whole), then
// stays while the process that asked for the cluster lives; when the shell ends, pg_virtualenv
// drops the cluster and its folder.
constexpr const char* KEEPER_SCRIPT =
    "echo $$ > \"$KD_PG_DIR/pid\"; env > \"$KD_PG_DIR/env.tmp\"; mv \"$KD_PG_DIR/env.tmp\" \"$KD_PG_DIR/env\"; "
    "while kill -0 \"$KD_PG_OWNER\" 2>/dev/null; do sleep 1; done";

// Returns the value of the first line starting with "NAME=", or an empty string when no line does.
std::string env_value(const std::string& env, const std::string& name) {
    std::istringstream lines(env);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
    return {};
}

}  // namespace

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads. The socket
// is closed before returning, so the port is free only as of that moment. Failure gives "0".
std::string kd_free_tcp_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    if (fd >= 0) close(fd);
    return bound ? std::to_string(ntohs(address.sin_port)) : "0";
}

// The port is given: two clusters started at once would otherwise both take pg_virtualenv's default.
kd_PgCluster::kd_PgCluster()
    : _virtualenv({"/usr/bin/pg_virtualenv", "-t", "/bin/sh", "-c", KEEPER_SCRIPT},
                  {"PGPORT=" + kd_free_tcp_port(), "KD_PG_DIR=" + _dir.path(),
                   "KD_PG_OWNER=" + std::to_string(getpid())},
                  _dir.path() + "/pg_virtualenv.log") {
    const std::string env_file = _dir.path() + "/env";
    const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
    // The shell renames a complete temporary file to env, so once the file exists it is whole.
    while (!std::filesystem::exists(env_file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string pid = kd_read_file(_dir.path() + "/pid");
    // After a timeout the pid file is empty, _shell stays unset, and the connection fields below
    // stay empty.
    if (!pid.empty()) _shell = static_cast<pid_t>(std::stol(pid));
    const std::string env = kd_read_file(env_file);
    _host = env_value(env, "PGHOST");
    _user = env_value(env, "PGUSER");
    _password = env_value(env, "PGPASSWORD");
    _port = env_value(env, "PGPORT");
}

kd_PgCluster::~kd_PgCluster() {
    // SIGTERM ends the keeper shell, after which pg_virtualenv drops the cluster; waiting lets
    // that cleanup finish. Without a known pid, the child is stopped directly.
    if (_shell) {
        kill(*_shell, SIGTERM);
        _virtualenv.wait();
    } else {
        _virtualenv.stop();
    }
}

std::string kd_PgCluster::create_database(std::string& error) {
    // Names go kd_1, kd_2 and so on, one per call on this cluster.
    const std::string name = "kd_" + std::to_string(++_databases);
    const char* keywords[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {_host.c_str(), _port.c_str(), _user.c_str(), _password.c_str(), "postgres", nullptr};
    PGconn* conn = PQconnectdbParams(keywords, values, 0);
    PGresult* result = nullptr;
    if (PQstatus(conn) == CONNECTION_OK) result = PQexec(conn, ("CREATE DATABASE " + name).c_str());
    const bool made = result && PQresultStatus(result) == PGRES_COMMAND_OK;
    // Both connection failures and SQL failures are reported through the connection's error
    // message.
    if (!made) error = PQerrorMessage(conn);
    PQclear(result);
    PQfinish(conn);
    return made ? "postgresql://" + _user + "@" + _host + ":" + _port + "/" + name : std::string();
}
