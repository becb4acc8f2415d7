// libpq, loaded when the first connection is made rather than at start-up.
//
// The client library brings some twenty more (TLS, Kerberos, LDAP) whose loading and
// relocation cost every run of the program, also the WAL commands that the server runs
// once per segment and that never connect. So the program is not linked against it:
// each libpq function it calls is defined here, with the library's own declaration,
// and forwards to the library opened on the first call. A library that cannot be
// opened ends the program with status 1 and the loader's message.
#include <dlfcn.h>
#include <libpq-fe.h>

#include <mutex>

#include "client/libpq_library.hpp"
#include "sys/shared_library.hpp"

namespace dorvane::client {

namespace {

constexpr const char* k_library = "libpq.so.5";
constexpr const char* k_what = "the PostgreSQL client library";

// The handle the program's calls go through, and whether one has: once it has, the
// functions it looked up are kept and so is the handle.
std::mutex g_lock;
void* g_handle = nullptr;
bool g_called = false;

void* program_handle(bool calling) {
    const std::lock_guard lock(g_lock);
    if (g_handle == nullptr) {
        g_handle = open_libpq();
    }
    g_called = g_called || calling;
    return g_handle;
}

}  // namespace

void* open_libpq() { return sys::open_library(k_library, k_what); }

void* libpq_symbol(void* library, const char* name) { return sys::library_symbol(library, k_library, k_what, name); }

void* program_libpq() { return program_handle(false); }

void close_libpq_unless_called() {
    const std::lock_guard lock(g_lock);
    if (g_handle != nullptr && !g_called) {
        ::dlclose(g_handle);
        g_handle = nullptr;
    }
}

}  // namespace dorvane::client

namespace {

// Each function is looked up at its first call and kept.
void* library() { return dorvane::client::program_handle(true); }

void* symbol(const char* name) { return dorvane::client::libpq_symbol(library(), name); }

}  // namespace

// Defines `name` with libpq's declaration of it, forwarding to the library's own.
#define DORVANE_LIBPQ(ret, name, params, args)                                        \
    extern "C" ret name params {                                                      \
        static const auto real = reinterpret_cast<decltype(&name)>(symbol(#name));    \
        return real args;                                                             \
    }

DORVANE_LIBPQ(PGconn*, PQconnectdbParams, (const char* const* keywords, const char* const* values, int expand_dbname),
              (keywords, values, expand_dbname))
DORVANE_LIBPQ(PGPing, PQpingParams, (const char* const* keywords, const char* const* values, int expand_dbname),
              (keywords, values, expand_dbname))
DORVANE_LIBPQ(PQconninfoOption*, PQconninfoParse, (const char* conninfo, char** errmsg), (conninfo, errmsg))
DORVANE_LIBPQ(PQconninfoOption*, PQconndefaults, (void), ())
DORVANE_LIBPQ(void, PQconninfoFree, (PQconninfoOption* connOptions), (connOptions))
DORVANE_LIBPQ(ConnStatusType, PQstatus, (const PGconn* conn), (conn))
DORVANE_LIBPQ(int, PQconnectionNeedsPassword, (const PGconn* conn), (conn))
DORVANE_LIBPQ(char*, PQerrorMessage, (const PGconn* conn), (conn))
DORVANE_LIBPQ(PQnoticeReceiver, PQsetNoticeReceiver, (PGconn* conn, PQnoticeReceiver proc, void* arg),
              (conn, proc, arg))
DORVANE_LIBPQ(PGresult*, PQexecParams,
              (PGconn* conn, const char* command, int nParams, const Oid* paramTypes, const char* const* paramValues,
               const int* paramLengths, const int* paramFormats, int resultFormat),
              (conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats, resultFormat))
DORVANE_LIBPQ(ExecStatusType, PQresultStatus, (const PGresult* res), (res))
DORVANE_LIBPQ(char*, PQresStatus, (ExecStatusType status), (status))
DORVANE_LIBPQ(char*, PQresultErrorMessage, (const PGresult* res), (res))
DORVANE_LIBPQ(char*, PQresultErrorField, (const PGresult* res, int fieldcode), (res, fieldcode))
DORVANE_LIBPQ(int, PQntuples, (const PGresult* res), (res))
DORVANE_LIBPQ(int, PQnfields, (const PGresult* res), (res))
DORVANE_LIBPQ(char*, PQfname, (const PGresult* res, int field_num), (res, field_num))
DORVANE_LIBPQ(Oid, PQftype, (const PGresult* res, int field_num), (res, field_num))
DORVANE_LIBPQ(int, PQfformat, (const PGresult* res, int field_num), (res, field_num))
DORVANE_LIBPQ(char*, PQgetvalue, (const PGresult* res, int tup_num, int field_num), (res, tup_num, field_num))
DORVANE_LIBPQ(int, PQgetlength, (const PGresult* res, int tup_num, int field_num), (res, tup_num, field_num))
DORVANE_LIBPQ(int, PQgetisnull, (const PGresult* res, int tup_num, int field_num), (res, tup_num, field_num))

// The replication link's calls: a copy stream over a non-blocking connection.
DORVANE_LIBPQ(int, PQsendQuery, (PGconn* conn, const char* query), (conn, query))
DORVANE_LIBPQ(int, PQsendQueryParams,
              (PGconn* conn, const char* command, int nParams, const Oid* paramTypes, const char* const* paramValues,
               const int* paramLengths, const int* paramFormats, int resultFormat),
              (conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats, resultFormat))
DORVANE_LIBPQ(int, PQbackendPID, (const PGconn* conn), (conn))
DORVANE_LIBPQ(PGcancel*, PQgetCancel, (PGconn* conn), (conn))
DORVANE_LIBPQ(void, PQfreeCancel, (PGcancel* cancel), (cancel))
DORVANE_LIBPQ(int, PQcancel, (PGcancel* cancel, char* errbuf, int errbufsize), (cancel, errbuf, errbufsize))
DORVANE_LIBPQ(int, PQsetnonblocking, (PGconn* conn, int arg), (conn, arg))
DORVANE_LIBPQ(int, PQsocket, (const PGconn* conn), (conn))
DORVANE_LIBPQ(int, PQconsumeInput, (PGconn* conn), (conn))
DORVANE_LIBPQ(int, PQisBusy, (PGconn* conn), (conn))
DORVANE_LIBPQ(int, PQflush, (PGconn* conn), (conn))
DORVANE_LIBPQ(PGresult*, PQgetResult, (PGconn* conn), (conn))
DORVANE_LIBPQ(int, PQgetCopyData, (PGconn* conn, char** buffer, int async), (conn, buffer, async))
DORVANE_LIBPQ(int, PQputCopyData, (PGconn* conn, const char* buffer, int nbytes), (conn, buffer, nbytes))
DORVANE_LIBPQ(int, PQputCopyEnd, (PGconn* conn, const char* errormsg), (conn, errormsg))
DORVANE_LIBPQ(PGTransactionStatusType, PQtransactionStatus, (const PGconn* conn), (conn))
DORVANE_LIBPQ(const char*, PQparameterStatus, (const PGconn* conn, const char* paramName), (conn, paramName))
DORVANE_LIBPQ(char*, PQcmdTuples, (PGresult* res), (res))
DORVANE_LIBPQ(int, PQfnumber, (const PGresult* res, const char* field_name), (res, field_name))

// Handles exist only once the library is loaded: nothing to release otherwise.
extern "C" void PQfinish(PGconn* conn) {
    if (conn != nullptr) {
        static const auto real = reinterpret_cast<decltype(&PQfinish)>(symbol("PQfinish"));
        real(conn);
    }
}

extern "C" void PQclear(PGresult* res) {
    if (res != nullptr) {
        static const auto real = reinterpret_cast<decltype(&PQclear)>(symbol("PQclear"));
        real(res);
    }
}

extern "C" void PQfreemem(void* ptr) {
    if (ptr != nullptr) {
        static const auto real = reinterpret_cast<decltype(&PQfreemem)>(symbol("PQfreemem"));
        real(ptr);
    }
}
