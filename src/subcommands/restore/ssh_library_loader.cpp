// libssh2, and the OpenSSL functions the known_hosts check uses, loaded at a remote
// restore's first call rather than at start-up.
//
// Only `restore --connection` speaks SSH; with these libraries linked, every run of the
// program loaded and relocated them and carried their pages (some 600 KiB: OpenSSL's
// cryptography library above all). So the program is not linked against them: each
// function it calls is defined here, with the library's own declaration, and forwards
// to the library opened on the first call. A library that cannot be opened ends the
// program with status 1 and the loader's message.
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "sys/shared_library.hpp"

namespace {

// The name carries the library's major version, and the loader looks for exactly that name. Since
// `DORVANE_FORWARD` casts the address it finds to the type declared in the headers this file is
// compiled with, name and headers must describe the same binary interface. Building against
// headers of another major version means changing this string too.
constexpr const char* k_ssh = "libssh2.so.1";
// Goes to `sys::open_library` and `sys::library_symbol` beside the file name, as the words that
// describe the library to a reader.
constexpr const char* k_ssh_what = "the SSH library";
// The same rule as for `k_ssh`: the version in the name has to agree with the OpenSSL headers
// included above.
constexpr const char* k_crypto = "libcrypto.so.3";
constexpr const char* k_crypto_what = "the OpenSSL cryptography library";

// Looks up one function of libssh2. The handle is a function-local static, so the library is
// opened by the first forwarder that is called and the language makes that happen once, even with
// several threads arriving together. Nothing here closes it: each forwarder keeps the address it
// was given for the rest of the run, and closing the library would leave those addresses dangling.
void* ssh_symbol(const char* name) {
    static void* const library = sys::open_library(k_ssh, k_ssh_what);
    // The forwarder calls the returned address without a null test, so a name that the library
    // does not have must be dealt with inside `sys::library_symbol`.
    return sys::library_symbol(library, k_ssh, k_ssh_what, name);
}

// The counterpart of `ssh_symbol`, with a handle of its own: a call to one of the OpenSSL
// forwarders does not open libssh2 through this file, and the other way round.
void* crypto_symbol(const char* name) {
    static void* const library = sys::open_library(k_crypto, k_crypto_what);
    return sys::library_symbol(library, k_crypto, k_crypto_what, name);
}

}  // namespace

// Defines `name` with its library's declaration of it, forwarding to the library's own.
#define DORVANE_FORWARD(lookup, ret, name, params, args)                              \
    extern "C" ret name params {                                                      \
        static const auto real = reinterpret_cast<decltype(&name)>(lookup(#name));    \
        return real args;                                                             \
    }
// `params` and `args` are passed with their own parentheses, so the commas inside them do not
// split the macro's arguments. For example, `DORVANE_SSH(int, libssh2_init, (int flags), (flags))`
// defines `int libssh2_init(int flags)`, whose static `real` is set from
// `ssh_symbol("libssh2_init")` on the first call and which then returns `real(flags)`. Later calls
// skip the lookup. The form also serves functions returning `void`, because C++ lets such a
// function return a `void` expression.
#define DORVANE_SSH(ret, name, params, args) DORVANE_FORWARD(ssh_symbol, ret, name, params, args)
// For the functions that come from OpenSSL; a line put under the wrong macro would still compile,
// but would look its name up in the wrong library. A function without parameters is written with
// `(void)` and `()`, as `EVP_sha1` is, which gives the call `real()`.
#define DORVANE_CRYPTO(ret, name, params, args) DORVANE_FORWARD(crypto_symbol, ret, name, params, args)

// A libssh2 function that the program calls needs a line here, or the program does not link. The
// name must be that of the real function, not of a convenience macro in the headers:
// `libssh2_session_init()` expands to a call of `libssh2_session_init_ex`, so the latter is
// listed, and likewise `libssh2_session_disconnect_ex` for `libssh2_session_disconnect`. Return
// type and parameters are copied from the header, because a definition that disagrees with the
// declaration there is refused by the compiler. The order of the lines has no effect.
DORVANE_SSH(int, libssh2_agent_connect, (LIBSSH2_AGENT *agent), (agent))
DORVANE_SSH(int, libssh2_agent_disconnect, (LIBSSH2_AGENT *agent), (agent))
DORVANE_SSH(void, libssh2_agent_free, (LIBSSH2_AGENT *agent), (agent))
DORVANE_SSH(int, libssh2_agent_get_identity, (LIBSSH2_AGENT *agent, struct libssh2_agent_publickey **store, struct libssh2_agent_publickey *prev), (agent, store, prev))
DORVANE_SSH(LIBSSH2_AGENT*, libssh2_agent_init, (LIBSSH2_SESSION *session), (session))
DORVANE_SSH(int, libssh2_agent_list_identities, (LIBSSH2_AGENT *agent), (agent))
DORVANE_SSH(int, libssh2_agent_userauth, (LIBSSH2_AGENT *agent, const char *username, struct libssh2_agent_publickey *identity), (agent, username, identity))
DORVANE_SSH(int, libssh2_channel_close, (LIBSSH2_CHANNEL *channel), (channel))
DORVANE_SSH(int, libssh2_channel_free, (LIBSSH2_CHANNEL *channel), (channel))
DORVANE_SSH(int, libssh2_channel_get_exit_signal, (LIBSSH2_CHANNEL* channel, char **exitsignal, size_t *exitsignal_len, char **errmsg, size_t *errmsg_len, char **langtag, size_t *langtag_len), (channel, exitsignal, exitsignal_len, errmsg, errmsg_len, langtag, langtag_len))
DORVANE_SSH(int, libssh2_channel_get_exit_status, (LIBSSH2_CHANNEL* channel), (channel))
DORVANE_SSH(LIBSSH2_CHANNEL*, libssh2_channel_open_ex, (LIBSSH2_SESSION *session, const char *channel_type, unsigned int channel_type_len, unsigned int window_size, unsigned int packet_size, const char *message, unsigned int message_len), (session, channel_type, channel_type_len, window_size, packet_size, message, message_len))
DORVANE_SSH(int, libssh2_channel_process_startup, (LIBSSH2_CHANNEL *channel, const char *request, unsigned int request_len, const char *message, unsigned int message_len), (channel, request, request_len, message, message_len))
DORVANE_SSH(ssize_t, libssh2_channel_read_ex, (LIBSSH2_CHANNEL *channel, int stream_id, char *buf, size_t buflen), (channel, stream_id, buf, buflen))
DORVANE_SSH(int, libssh2_channel_wait_closed, (LIBSSH2_CHANNEL *channel), (channel))
DORVANE_SSH(int, libssh2_channel_wait_eof, (LIBSSH2_CHANNEL *channel), (channel))
DORVANE_SSH(void, libssh2_free, (LIBSSH2_SESSION *session, void *ptr), (session, ptr))
DORVANE_SSH(int, libssh2_init, (int flags), (flags))
DORVANE_SSH(void, libssh2_keepalive_config, (LIBSSH2_SESSION *session, int want_reply, unsigned interval), (session, want_reply, interval))
DORVANE_SSH(int, libssh2_keepalive_send, (LIBSSH2_SESSION *session, int *seconds_to_next), (session, seconds_to_next))
DORVANE_SSH(int, libssh2_knownhost_checkp, (LIBSSH2_KNOWNHOSTS *hosts, const char *host, int port, const char *key, size_t keylen, int typemask, struct libssh2_knownhost **knownhost), (hosts, host, port, key, keylen, typemask, knownhost))
DORVANE_SSH(void, libssh2_knownhost_free, (LIBSSH2_KNOWNHOSTS *hosts), (hosts))
DORVANE_SSH(LIBSSH2_KNOWNHOSTS*, libssh2_knownhost_init, (LIBSSH2_SESSION *session), (session))
DORVANE_SSH(int, libssh2_knownhost_readline, (LIBSSH2_KNOWNHOSTS *hosts, const char *line, size_t len, int type), (hosts, line, len, type))
DORVANE_SSH(int, libssh2_session_block_directions, (LIBSSH2_SESSION *session), (session))
DORVANE_SSH(int, libssh2_session_disconnect_ex, (LIBSSH2_SESSION *session, int reason, const char *description, const char *lang), (session, reason, description, lang))
DORVANE_SSH(int, libssh2_session_free, (LIBSSH2_SESSION *session), (session))
DORVANE_SSH(int, libssh2_session_handshake, (LIBSSH2_SESSION *session, libssh2_socket_t sock), (session, sock))
DORVANE_SSH(const char*, libssh2_session_hostkey, (LIBSSH2_SESSION *session, size_t *len, int *type), (session, len, type))
DORVANE_SSH(LIBSSH2_SESSION*, libssh2_session_init_ex, (LIBSSH2_ALLOC_FUNC((*my_alloc)), LIBSSH2_FREE_FUNC((*my_free)), LIBSSH2_REALLOC_FUNC((*my_realloc)), void *abstract), (my_alloc, my_free, my_realloc, abstract))
DORVANE_SSH(int, libssh2_session_last_errno, (LIBSSH2_SESSION *session), (session))
DORVANE_SSH(int, libssh2_session_last_error, (LIBSSH2_SESSION *session, char **errmsg, int *errmsg_len, int want_buf), (session, errmsg, errmsg_len, want_buf))
DORVANE_SSH(int, libssh2_session_method_pref, (LIBSSH2_SESSION *session, int method_type, const char *prefs), (session, method_type, prefs))
DORVANE_SSH(void, libssh2_session_set_blocking, (LIBSSH2_SESSION* session, int blocking), (session, blocking))
DORVANE_SSH(void, libssh2_session_set_timeout, (LIBSSH2_SESSION* session, long timeout), (session, timeout))
DORVANE_SSH(int, libssh2_sftp_close_handle, (LIBSSH2_SFTP_HANDLE *handle), (handle))
DORVANE_SSH(int, libssh2_sftp_fsync, (LIBSSH2_SFTP_HANDLE *handle), (handle))
DORVANE_SSH(LIBSSH2_SFTP*, libssh2_sftp_init, (LIBSSH2_SESSION *session), (session))
DORVANE_SSH(unsigned long, libssh2_sftp_last_error, (LIBSSH2_SFTP *sftp), (sftp))
DORVANE_SSH(int, libssh2_sftp_mkdir_ex, (LIBSSH2_SFTP *sftp, const char *path, unsigned int path_len, long mode), (sftp, path, path_len, mode))
DORVANE_SSH(LIBSSH2_SFTP_HANDLE*, libssh2_sftp_open_ex, (LIBSSH2_SFTP *sftp, const char *filename, unsigned int filename_len, unsigned long flags, long mode, int open_type), (sftp, filename, filename_len, flags, mode, open_type))
DORVANE_SSH(ssize_t, libssh2_sftp_read, (LIBSSH2_SFTP_HANDLE *handle, char *buffer, size_t buffer_maxlen), (handle, buffer, buffer_maxlen))
DORVANE_SSH(int, libssh2_sftp_readdir_ex, (LIBSSH2_SFTP_HANDLE *handle, char *buffer, size_t buffer_maxlen, char *longentry, size_t longentry_maxlen, LIBSSH2_SFTP_ATTRIBUTES *attrs), (handle, buffer, buffer_maxlen, longentry, longentry_maxlen, attrs))
DORVANE_SSH(int, libssh2_sftp_rmdir_ex, (LIBSSH2_SFTP *sftp, const char *path, unsigned int path_len), (sftp, path, path_len))
DORVANE_SSH(int, libssh2_sftp_shutdown, (LIBSSH2_SFTP *sftp), (sftp))
DORVANE_SSH(int, libssh2_sftp_stat_ex, (LIBSSH2_SFTP *sftp, const char *path, unsigned int path_len, int stat_type, LIBSSH2_SFTP_ATTRIBUTES *attrs), (sftp, path, path_len, stat_type, attrs))
DORVANE_SSH(int, libssh2_sftp_unlink_ex, (LIBSSH2_SFTP *sftp, const char *filename, unsigned int filename_len), (sftp, filename, filename_len))
DORVANE_SSH(ssize_t, libssh2_sftp_write, (LIBSSH2_SFTP_HANDLE *handle, const char *buffer, size_t count), (handle, buffer, count))
DORVANE_SSH(int, libssh2_userauth_password_ex, (LIBSSH2_SESSION *session, const char *username, unsigned int username_len, const char *password, unsigned int password_len, LIBSSH2_PASSWD_CHANGEREQ_FUNC ((*passwd_change_cb))), (session, username, username_len, password, password_len, passwd_change_cb))

DORVANE_CRYPTO(int, EVP_DecodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))
DORVANE_CRYPTO(const EVP_MD*, EVP_sha1, (void), ())
DORVANE_CRYPTO(unsigned char*, HMAC,
               (const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data, size_t data_len,
                unsigned char* md, unsigned int* md_len),
               (evp_md, key, key_len, data, data_len, md, md_len))
