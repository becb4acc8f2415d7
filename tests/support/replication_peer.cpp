/*
 * Stands as a proxy between a replication client and a test server on loopback, passing messages
 * on while recording, rewriting or disturbing them. Each accepted connection gets a Session with
 * two threads: run_up carries client messages and sets the mode from the command it sees, and
 * run_down carries server messages and picks the base-backup or WAL handler by that mode. The
 * options choose the translations and one fault, which is injected at most once for the whole
 * peer. Commands and status updates are collected under the peer's mutex for the test to read.
 */
#include "support/replication_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <stdexcept>

#include "files/archive_file/byte_stream.hpp"
#include "files/archive_file/tar.hpp"
#include "incremental/increment_file.hpp"
#include "nxdx/pure/page.hpp"

namespace dorvane::testing {

namespace {

namespace tar = files::archive_file::tar;
namespace bs = files::archive_file::byte_stream;
using nxdx::pure::page::Lsn;

// A closed connection or an error gives false even when part of the data has arrived; a size of
// zero succeeds without reading.
bool read_exact(int fd, void* out, std::size_t size) {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a connection closed by the other side into a false return instead of
        // a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::uint32_t be32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        // The cast keeps a byte such as 0x80 from being sign-extended over the higher bits. The
        // bytes 00 00 01 02 give 258.
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
}
std::uint64_t be64(const char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
}
// Appends the lowest `bytes` bytes of v, highest first: 258 in 4 bytes becomes 00 00 01 02.
void put_be(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

// One protocol message after start-up; the body excludes the type byte and the length field.
struct Message {
    char type = 0;
    std::string body;
};

bool read_message(int fd, Message& m) {
    char head[5];
    if (!read_exact(fd, head, 5)) {
        return false;
    }
    m.type = head[0];
    const std::uint32_t length = be32(head + 1);
    // The length counts its own 4 bytes but not the type, so 5 means a body of one byte. A smaller
    // value than 4 would wrap around in the subtraction below.
    if (length < 4) {
        return false;
    }
    m.body.resize(length - 4);
    return read_exact(fd, m.body.data(), m.body.size());
}

// The reverse of read_message: type Z with body "I" becomes Z, 00 00 00 05, I.
std::string frame(char type, std::string_view body) {
    std::string out(1, type);
    put_be(out, body.size() + 4, 4);
    out += body;
    return out;
}

// The relation data files of an archive: "<digits>" or "<digits>.<segment>" in a
// database directory or in global/.
bool is_relation_file(const std::string& path) {
    // base/5/16384 and base/5/16384.1 match, while base/5/16384_vm does not and so passes through
    // whole. The PG_ alternative covers paths inside a tablespace's archive.
    static const std::regex pattern(R"(^(base/[0-9]+|global|PG_[^/]+/[0-9]+)/[0-9]+(\.[0-9]+)?$)");
    return std::regex_match(path, pattern);
}

// The increment records of a segment's pages whose LSN is at or after `from`.
std::string increment_of(std::string_view segment, Lsn from) {
    namespace bitmap = incremental::bitmap;
    std::string out;
    constexpr std::size_t page_size = nxdx::pure::page::PAGE_SIZE;
    for (std::size_t page = 0; page * page_size < segment.size(); ++page) {
        const std::string_view bytes = segment.substr(page * page_size, page_size);
        if (bytes.size() < page_size) {
            break;
        }
        // The page starts with its LSN as two 32-bit halves, high half first, followed by the
        // checksum at byte 8. They are copied out in the machine's byte order, and by memcpy
        // because the view need not be aligned.
        std::uint32_t hi = 0;
        std::uint32_t lo = 0;
        std::uint16_t checksum = 0;
        std::memcpy(&hi, bytes.data(), 4);
        std::memcpy(&lo, bytes.data() + 4, 4);
        std::memcpy(&checksum, bytes.data() + 8, 2);
        const Lsn lsn = Lsn::new_(hi, lo);
        if (lsn < from) {
            continue;
        }
        bitmap::SerializedPage record;
        // Counted from the start of this segment file, not from the start of the relation.
        record.page_number = page;
        record.page_signature = bitmap::PageSignature{lsn, checksum};
        std::memcpy(record.data.data(), bytes.data(), page_size);
        const auto encoded = bitmap::encode_record(record);
        out.append(reinterpret_cast<const char*>(encoded.data()), encoded.size());
    }
    return out;
}

// The archive with every relation data file replaced by its increment.
std::string rewrite_incremental(const std::string& archive, Lsn from) {
    bs::SpanSource source(std::string_view{archive});
    tar::TarReader reader(source);
    bs::StringSink sink;
    tar::TarWriter writer(sink);
    for (;;) {
        // The outer result tells a read error, the inner one the end of the archive.
        auto entry = reader.next();
        if (!entry.has_value()) {
            throw std::runtime_error("peer: unreadable archive from the server");
        }
        if (!entry->has_value()) {
            break;
        }
        const tar::Entry& e = **entry;
        tar::Header header;
        header.path = e.path;
        header.mode = e.mode.value_or(0600);
        header.mtime = e.mtime;
        header.link_name = e.link_name;
        // Directories, links and the like carry no data, so only their header is copied.
        if (!e.is_regular()) {
            header.type = static_cast<tar::EntryType>(e.type);
            if (!writer.append_empty(header).has_value()) {
                throw std::runtime_error("peer: archive write failed");
            }
            continue;
        }
        std::string data(e.size.value_or(0), '\0');
        std::size_t got = 0;
        // One read may return less than was asked for; zero bytes before the full size means that
        // the archive is cut short.
        while (got < data.size()) {
            auto n = reader.read_data(std::as_writable_bytes(std::span(data)).subspan(got));
            if (!n.has_value() || *n == 0) {
                throw std::runtime_error("peer: short archive entry");
            }
            got += *n;
        }
        if (is_relation_file(e.path)) {
            data = increment_of(data, from);
            // base/5/16384.1 becomes base/5/16384.1_incremental.
            header.path += "_incremental";
        }
        // Taken after the rewriting, since an increment differs in size from the file it replaces.
        // If no page qualifies, the entry stays with size zero.
        header.size = data.size();
        bs::SpanSource content(std::string_view{data});
        if (!writer.append(header, content).has_value()) {
            throw std::runtime_error("peer: archive write failed");
        }
    }
    if (!writer.finish().has_value()) {
        throw std::runtime_error("peer: archive write failed");
    }
    return sink.data();
}

// Removes "FROM_LSN '...'" and "REL_OIDS '...'" items from a command; returns FROM_LSN.
std::optional<Lsn> strip_incremental_options(std::string& text) {
    // Stays empty when there is no FROM_LSN or its value does not parse; of several valid ones the
    // last counts.
    std::optional<Lsn> from;
    static const std::regex item(R"((,\s*)?(FROM_LSN|REL_OIDS)\s+'([^']*)';?)");
    std::smatch match;
    // Each erase invalidates the match, so the search starts again on the shortened text. "(LABEL
    // 'x', FROM_LSN '0/3000028')" is left as "(LABEL 'x')", because the comma before an item goes
    // with it.
    while (std::regex_search(text, match, item)) {
        if (match[2] == "FROM_LSN") {
            auto lsn = Lsn::parse(match[3].str());
            if (lsn.has_value()) {
                from = *lsn;
            }
        }
        text.erase(static_cast<std::size_t>(match.position(0)), static_cast<std::size_t>(match.length(0)));
    }
    return from;
}

// "BASE_BACKUP LABEL 'x' PROGRESS FAST WAL MAX_RATE n TABLESPACE_MAP NOVERIFY_CHECKSUMS;"
// in the syntax of servers from version 15 on.
std::string translate_old_syntax(const std::string& text) {
    std::vector<std::string> items = {"MANIFEST 'no'", "TARGET 'client'"};
    static const std::regex token(
        R"(LABEL\s+'([^']*)'|PROGRESS|FAST|NOWAIT|WAL|MAX_RATE\s+([0-9]+)|TABLESPACE_MAP|NOVERIFY_CHECKSUMS)");
    // "BASE_BACKUP LABEL 'x' FAST NOWAIT" becomes "BASE_BACKUP (MANIFEST 'no', TARGET 'client',
    // LABEL 'x', CHECKPOINT 'fast', WAIT false);". PROGRESS, WAL, MAX_RATE with its number and
    // TABLESPACE_MAP keep their spelling, and text that matches no token is dropped.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), token); it != std::sregex_iterator(); ++it) {
        const std::string t = it->str();
        if (t.starts_with("LABEL")) {
            items.push_back("LABEL '" + (*it)[1].str() + "'");
        } else if (t == "FAST") {
            items.emplace_back("CHECKPOINT 'fast'");
        } else if (t == "NOWAIT") {
            items.emplace_back("WAIT false");
        } else if (t == "NOVERIFY_CHECKSUMS") {
            items.emplace_back("VERIFY_CHECKSUMS 0");
        } else {
            items.push_back(t);
        }
    }
    std::string out = "BASE_BACKUP (";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : ", ") + items[i];
    }
    return out + ");";
}

}  // namespace

// One proxied connection with its two sockets and two threads. The state of the copy belongs to
// the down thread alone; what both threads use is atomic or goes through the mutex. The peer must
// outlive it, since both threads read its options and its stopping flag.
struct ReplicationPeer::Session {
    ReplicationPeer* peer = nullptr;
    int client = -1;
    int server = -1;
    std::thread up;
    std::thread down;
    std::mutex mutex;
    // Set by the up thread when a command passes and put back to Plain by the down thread at the
    // server's ready message.
    enum class Mode { Plain, BaseBackup, Wal } mode = Mode::Plain;
    bool replication = false;
    // Written under the mutex together with the mode, before the command goes to the server, so
    // the down thread sees it once it has read the new mode.
    std::optional<Lsn> from_lsn;
    // The position just past the last WAL data handed to the client. The down thread writes it,
    // and the up thread copies it into each recorded status update.
    std::atomic<std::uint64_t> wal_sent_end{0};

    // State of the base backup passing down.
    bool in_copy = false;
    // Set at the end of the copy, so that DropEndRow spares the rows that come before it.
    bool after_copy = false;
    bool archive_open = false;
    int archives = 0;
    std::uint64_t archive_bytes = 0;
    bool cutting = false;
    bool archive_is_base = false;
    std::string pending;  // an archive held for rewriting
    // The server's copy-out response, kept because the old syntax repeats it for each archive.
    std::string copy_out_body;
    int end_row_messages_dropped = 0;
    int wal_messages = 0;
    std::atomic<bool> frozen{false};

    void close_all() {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
    }

    // A frozen connection: this side waits, silent, until the peer is destroyed.
    void stay_frozen() const {
        // The sockets stay open meanwhile, so the client meets silence and not a closed
        // connection.
        while (!peer->stopping_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    bool take_fault(PeerFault fault) {
        // A fault other than the chosen one leaves the flag alone. For the chosen one the exchange
        // lets a single caller win, even when several connections reach it at once.
        if (peer->options_.fault != fault || peer->fault_taken_.exchange(true)) {
            return false;
        }
        peer->fault_injected_ = true;
        return true;
    }

    bool to_client(char type, std::string_view body) { return write_all(client, frame(type, body)); }

    // One piece of archive data to the client, in the protocol it expects.
    bool emit_data(std::string_view bytes) {
        // Reports success while dropping the data, so the session goes on and the messages that
        // end the copy still reach the client.
        if (cutting) {
            return true;
        }
        if (archives == 1 && take_fault(PeerFault::EndMidEntry)) {
            // The first header and a little of its data, then nothing more of the copy.
            const std::size_t keep = 512 + 50 > archive_bytes ? 512 + 50 - archive_bytes : 0;
            bytes = bytes.substr(0, std::min(keep, bytes.size()));
            cutting = true;
        }
        archive_bytes += bytes.size();
        // In the newer protocol each data message begins with a kind byte, here "d"; in the old
        // one it holds the bare archive bytes.
        const bool sent = peer->options_.old_syntax ? to_client('d', bytes) : to_client('d', std::string("d").append(bytes));
        if (!sent) {
            return false;
        }
        // This fault and the two after it are tried once a piece has been sent, so the client
        // already holds part of an archive.
        if (take_fault(PeerFault::ErrorMidCopy)) {
            // An error message is a list of fields, each a letter and a text ended by a zero byte,
            // and one more zero byte ends the list.
            std::string error = "SERROR";
            error += '\0';
            error += "C58000";
            error += '\0';
            error += "Minjected failure in the middle of the copy";
            error += '\0';
            error += '\0';
            to_client('E', error);
            to_client('Z', "I");
            close_all();
            return false;
        }
        if (take_fault(PeerFault::CloseMidCopy)) {
            close_all();
            return false;
        }
        if (archives == 1 && take_fault(PeerFault::FreezeBaseBackup)) {
            frozen = true;
        }
        return true;
    }

    // The held archive, rewritten when the backup is incremental, to the client.
    bool flush_pending() {
        // Nothing is held before the first archive begins or when the backup is not incremental.
        if (!peer->options_.incremental || !archive_open) {
            return true;
        }
        // Without a FROM_LSN in the command the held archive goes out unchanged.
        const std::string rewritten = from_lsn.has_value() ? rewrite_incremental(pending, *from_lsn) : pending;
        pending.clear();
        // An archive of 150000 bytes goes out as pieces of 65536, 65536 and 18928, so faults that
        // act on a piece work here too.
        for (std::size_t at = 0; at < rewritten.size(); at += 65536) {
            if (!emit_data(std::string_view(rewritten).substr(at, 65536))) {
                return false;
            }
        }
        return true;
    }

    // Runs both when the next archive begins and when the copy ends. The held data must go out
    // while archive_open is still set, and in the old syntax each archive then gets its own
    // end-of-copy message.
    bool close_archive() {
        if (!flush_pending()) {
            return false;
        }
        if (archive_open && peer->options_.old_syntax) {
            if (!to_client('c', "")) {
                return false;
            }
        }
        archive_open = false;
        return true;
    }

    // A message of the base-backup exchange from the server.
    bool base_backup_down(const Message& m) {
        // The message in hand is swallowed; run_down sees the frozen flag after the return and
        // goes silent.
        if (take_fault(PeerFault::FreezeBeforeStart)) {
            frozen = true;
            return true;
        }
        if (take_fault(PeerFault::FreezeAllBeforeStart)) {
            // Other connections of this peer read this flag and freeze at their next message from
            // the server.
            peer->all_frozen_ = true;
            frozen = true;
            return true;
        }
        // The WAL connection injects the gap, and this connection only notices that it has
        // happened: one fault acts on two sessions.
        if (peer->options_.fault == PeerFault::WalGapStallsBase && peer->fault_injected_) {
            // A network that stopped answering: nothing more, the client's socket open.
            while (!peer->stopping_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return false;
        }
        // Swallows the row description, the row and its completion that follow the copy. The
        // counter ends the dropping after three messages, so the result of take_fault is needed
        // only for its mark that the fault happened.
        if (after_copy && peer->options_.fault == PeerFault::DropEndRow && end_row_messages_dropped < 3 &&
            (m.type == 'T' || m.type == 'D' || m.type == 'C')) {
            take_fault(PeerFault::DropEndRow);
            ++end_row_messages_dropped;
            return true;
        }
        if (m.type == 'H') {
            in_copy = true;
            copy_out_body = m.body;
            // Held back, since close to each archive's start the old syntax sends a response of
            // its own.
            if (peer->options_.old_syntax) {
                return true;
            }
            if (!to_client('H', m.body)) {
                return false;
            }
            if (take_fault(PeerFault::DataBeforeArchive)) {
                return to_client('d', std::string("d").append(512, '\0'));
            }
            return true;
        }
        if (m.type == 'c' && in_copy) {
            in_copy = false;
            after_copy = true;
            if (!close_archive()) {
                return false;
            }
            if (take_fault(PeerFault::DataAfterManifest)) {
                if (!to_client('d', "m") || !to_client('d', std::string("d").append(512, '\0'))) {
                    return false;
                }
            }
            // In the old syntax close_archive has already ended the last archive's copy, so a
            // second end must not follow.
            return peer->options_.old_syntax ? true : to_client('c', "");
        }
        // Anything outside the copy passes unchanged; the test for an empty body also guards the
        // read of the kind byte below.
        if (m.type != 'd' || !in_copy || m.body.empty()) {
            return to_client(m.type, m.body);
        }
        const char kind = m.body[0];
        const std::string_view rest = std::string_view(m.body).substr(1);
        switch (kind) {
            case 'n': {
                // The held data belongs to the previous archive, so it goes out before the
                // counters are reset for the new one.
                if (!close_archive()) {
                    return false;
                }
                ++archives;
                archive_bytes = 0;
                archive_open = true;
                archive_is_base = rest.starts_with("base.tar");
                if (peer->options_.old_syntax) {
                    return to_client('H', copy_out_body);
                }
                if (take_fault(PeerFault::UnknownArchiveName)) {
                    // The message holds the archive's name and its tablespace location, each ended
                    // by a zero byte; the location is left empty.
                    std::string body = "nweird.tar";
                    body += '\0';
                    body += '\0';
                    return to_client('d', body);
                }
                return to_client('d', m.body);
            }
            case 'd':
                if (peer->options_.incremental) {
                    // Collected until the archive ends, because rewriting works on a whole
                    // archive.
                    pending.append(rest);
                    return true;
                }
                return emit_data(rest);
            case 'p':
            case 'm':
                // The old syntax has no kind byte, so a client would take these messages for
                // archive data.
                return peer->options_.old_syntax ? true : to_client('d', m.body);
            default:
                return to_client('d', m.body);
        }
    }

    // A message of the WAL exchange from the server.
    bool wal_down(Message& m) {
        // A WAL message is the kind byte, three 8-byte fields of which the first is the start
        // position, and the WAL itself from byte 25 on.
        if (m.type == 'd' && !m.body.empty() && m.body[0] == 'w' && m.body.size() >= 25) {
            ++wal_messages;
            std::uint64_t start = be64(m.body.data() + 1);
            // The first message has already given the client a position, so a start moved 8 bytes
            // on in the second shows as a gap. The new value overwrites the old in place, and the
            // body keeps its length.
            if (wal_messages == 2 && (take_fault(PeerFault::WalGap) || take_fault(PeerFault::WalGapStallsBase))) {
                start += 8;
                std::string patched;
                put_be(patched, start, 8);
                m.body.replace(1, 8, patched);
            }
            // A body of 8217 bytes that starts at 1000 carries 8192 bytes of WAL and ends at 9192.
            wal_sent_end = start + (m.body.size() - 25);
            if (!to_client('d', m.body)) {
                return false;
            }
            if (take_fault(PeerFault::FreezeWal)) {
                frozen = true;
            }
            if (take_fault(PeerFault::KeepAliveReply)) {
                // A keepalive is the kind byte, the end of WAL, a clock value, here zero, and a
                // final byte of 1 that asks for an immediate reply.
                std::string keep_alive = "k";
                put_be(keep_alive, wal_sent_end.load(), 8);
                put_be(keep_alive, 0, 8);
                keep_alive += '\1';
                return to_client('d', keep_alive);
            }
            return true;
        }
        return to_client(m.type, m.body);
    }

    void run_down() {
        Message m;
        while (read_message(server, m)) {
            // The zero byte in the comparison makes the whole parameter name match, not just its
            // beginning. An empty replacement drops the parameter, any other takes the place of
            // the server's value.
            if (m.type == 'S' && peer->options_.server_version.has_value() &&
                m.body.starts_with(std::string("server_version") + '\0')) {
                if (peer->options_.server_version->empty()) {
                    continue;
                }
                std::string body = "server_version";
                body += '\0';
                body += *peer->options_.server_version;
                body += '\0';
                m.body = body;
            }
            if (peer->all_frozen_) {
                frozen = true;
                stay_frozen();
                return;
            }
            Mode current;
            {
                std::lock_guard lock(mutex);
                // Read before the reset, so the ready message itself still goes to the handler of
                // the exchange that it ends.
                current = mode;
                if (m.type == 'Z') {
                    mode = Mode::Plain;
                }
            }
            bool ok = true;
            try {
                if (current == Mode::BaseBackup) {
                    ok = base_backup_down(m);
                } else if (current == Mode::Wal) {
                    ok = wal_down(m);
                } else {
                    ok = to_client(m.type, m.body);
                }
            } catch (const std::exception&) {
                // An exception that left the thread's function would end the whole process; here
                // it closes the connection instead.
                ok = false;
            }
            // Tested before the result, because a frozen session must return without closing its
            // sockets.
            if (frozen) {
                stay_frozen();
                return;
            }
            if (!ok) {
                break;
            }
        }
        close_all();
    }

    void run_up() {
        // Start-up: refuse encryption requests, then pass the start-up packet on.
        for (;;) {
            char head[8];
            if (!read_exact(client, head, 8)) {
                close_all();
                return;
            }
            const std::uint32_t length = be32(head);
            const std::uint32_t code = be32(head + 4);
            // The length counts itself and the code, 8 bytes together, so a smaller value would
            // wrap around in the subtraction below; the upper bound limits what is allocated.
            if (length < 8 || length > 10000) {
                close_all();
                return;
            }
            std::string rest(length - 8, '\0');
            if (!read_exact(client, rest.data(), rest.size())) {
                close_all();
                return;
            }
            if (code == 80877103 || code == 80877104) {
                // After this refusal the client may send its next packet on the same connection,
                // hence the loop.
                write_all(client, "N");
                continue;
            }
            // Parameters: name, value, each ended by a zero byte.
            for (std::size_t at = 0; at < rest.size();) {
                const std::string name = rest.c_str() + at;
                at += name.size() + 1;
                // The list ends with a lone zero byte, which reads as an empty name and brings the
                // position to the end.
                if (at >= rest.size()) {
                    break;
                }
                const std::string value = rest.c_str() + at;
                at += value.size() + 1;
                // Values such as "true" and "database" turn it on; queries on other connections
                // are neither recorded nor rewritten.
                if (name == "replication" && value != "false" && value != "off" && value != "0") {
                    replication = true;
                }
            }
            if (!write_all(server, std::string(head, 8) + rest)) {
                close_all();
                return;
            }
            break;
        }
        // Started only once the start-up packet has gone to the server, so the refusals above and
        // the server's replies never write to the client at the same time.
        down = std::thread([this] { run_down(); });
        Message m;
        while (read_message(client, m)) {
            if (frozen) {
                break;
            }
            if (m.type == 'Q' && replication) {
                // Stops at the zero byte that ends the query, so the text can be edited; the byte
                // is put back when the body is rebuilt.
                std::string text(m.body.c_str());
                {
                    std::lock_guard lock(peer->mutex_);
                    // Recorded before any rewriting, so the test sees the command as the client
                    // sent it.
                    peer->commands_.push_back(text);
                }
                if (text.starts_with("BASE_BACKUP")) {
                    std::lock_guard lock(mutex);
                    // Set before the command is forwarded, so the first reply already finds the
                    // right handler.
                    mode = Mode::BaseBackup;
                    if (peer->options_.incremental) {
                        from_lsn = strip_incremental_options(text);
                    }
                    // A command already in the parenthesized form needs no translation.
                    if (peer->options_.old_syntax && !text.starts_with("BASE_BACKUP (")) {
                        text = translate_old_syntax(text);
                    }
                    m.body = text + '\0';
                } else if (text.starts_with("START_REPLICATION")) {
                    std::lock_guard lock(mutex);
                    mode = Mode::Wal;
                }
            } else if (m.type == 'c' && peer->options_.fault == PeerFault::CloseWalAtCopyDone) {
                bool wal = false;
                {
                    std::lock_guard lock(mutex);
                    wal = mode == Mode::Wal;
                }
                // Leaves the loop without forwarding the message, so the server never receives the
                // client's end of copy and both sockets are shut down.
                if (wal && take_fault(PeerFault::CloseWalAtCopyDone)) {
                    break;
                }
            } else if (m.type == 'd' && m.body.size() >= 34 && m.body[0] == 'r') {
                // A status update is 34 bytes: the kind, three 8-byte positions from byte 1, a
                // clock value from byte 25 and the reply flag at byte 33.
                RecordedStatusUpdate update;
                update.written = be64(m.body.data() + 1);
                update.flushed = be64(m.body.data() + 9);
                update.applied = be64(m.body.data() + 17);
                update.reply_requested = m.body[33] == '\1';
                update.wal_sent_end = wal_sent_end.load();
                std::lock_guard lock(peer->mutex_);
                peer->status_updates_.push_back(update);
            }
            // Framed anew because a rewritten command has another length.
            if (!write_all(server, frame(m.type, m.body))) {
                break;
            }
        }
        if (frozen) {
            stay_frozen();
            return;
        }
        close_all();
    }
};

ReplicationPeer::ReplicationPeer(const TestServer& server, PeerOptions options)
    : server_port_(server.port()), options_(std::move(options)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        throw std::runtime_error("peer: socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one, which getsockname then reads back into the same
    // structure.
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("peer: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the socket, the port and the options are all in place.
    acceptor_ = std::thread([this] { accept_loop(); });
}

ReplicationPeer::~ReplicationPeer() {
    // Set first, since frozen and stalled sessions wait for it; the shutdown after it wakes a
    // blocked accept.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    ::close(listen_fd_);
    // Copied once the acceptor has ended and no session can be added. The joins run without the
    // mutex, because a session's thread may need it to record a command before it can finish.
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(mutex_);
        sessions = sessions_;
    }
    for (auto& session : sessions) {
        // Wakes threads blocked in recv or send. The descriptors are closed only after both joins,
        // so their numbers cannot be reused under a running thread.
        session->close_all();
        // The up thread is the one that assigns `down`, so it must have ended before `down` is
        // looked at.
        if (session->up.joinable()) {
            session->up.join();
        }
        if (session->down.joinable()) {
            session->down.join();
        }
        ::close(session->client);
        ::close(session->server);
    }
}

void ReplicationPeer::accept_loop() {
    while (!stopping_) {
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Other errors end the loop, among them the one that follows the destructor's
            // shutdown.
            return;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(server_port_);
        // When the server cannot be reached the client just sees its connection closed, and the
        // loop serves the next one.
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            if (server >= 0) {
                ::close(server);
            }
            continue;
        }
        // Turns off the delay that TCP may put on small messages, in both directions.
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto session = std::make_shared<Session>();
        session->peer = this;
        session->client = client;
        session->server = server;
        {
            std::lock_guard lock(mutex_);
            sessions_.push_back(session);
        }
        // The plain pointer stays valid because the session is already in the peer's list, which
        // keeps it until the destructor has joined its threads.
        session->up = std::thread([raw = session.get()] { raw->run_up(); });
    }
}

// Returns a copy made under the lock, so a test may ask while connections are still running.
std::vector<std::string> ReplicationPeer::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<RecordedStatusUpdate> ReplicationPeer::status_updates() const {
    std::lock_guard lock(mutex_);
    return status_updates_;
}

}  // namespace dorvane::testing
