#include "remote/replication_stream/base_backup_stream.hpp"

#include "errors/try.hpp"
#include "logging/logging.hpp"
#include "tolmen/tolmen.hpp"

namespace dorvane::remote::replication_stream {

namespace rc = pglink::replication_client;
using backup::Error;
using ::errors::share;

namespace {

void log_info(const char* target, const char* key, tolmen::Args args = {}) {
    if (logging::enabled(logging::Level::Info)) {
        logging::info(target, "{}", tolmen::Tolmen::tolmen(key, std::move(args)));
    }
}

// SQLSTATE of a command the server cannot parse (an option it does not know).
constexpr std::string_view k_syntax_error = "42601";

Error stream_failed(rc::Error e) {
    return backup::common_error(common_errors::replication_backup_stream_resolve(share(std::move(e))));
}

// Records a tablespace row: the databases in it, and the row itself unless it is the
// main data directory's. Its size, the server's estimate, is added to `estimate`; a
// row without one leaves the total unknown.
std::expected<void, Error> handle_tablespace_info(catalog::Backup& record, const rc::TablespaceInfo& row,
                                                  client::DefaultClient& sql, std::optional<std::uint64_t>& estimate) {
    if (row.size && estimate) {
        *estimate += static_cast<std::uint64_t>(std::max<std::int64_t>(*row.size, 0)) * 1024;
    } else {
        estimate.reset();
    }
    tablespaces::TablespaceInfo info(
        tablespaces::TablespaceRow{row.tablespace_location_id, row.tablespace_location, row.size}, std::nullopt);
    if (row.tablespace_location_id) {
        const auto oid = static_cast<std::uint32_t>(*row.tablespace_location_id);
        auto databases = TRY_MAP(sql.db_oids_by_tablespace_oid(oid), [&](client::Error e) {
            return backup::tablespace_error(share(tablespaces::db_oids_by_ts_oid(oid, share(std::move(e)))));
        });
        info.add_databases(databases);
        tablespaces::log_tablespace(oid, row.tablespace_location);
    }
    if (row.size) {
        const catalog::backup::Size size{static_cast<std::uint64_t>(std::max<std::int64_t>(*row.size, 0)) * 1024};
        log_info("dorvane::tablespaces", "tablespace_size_is", {{"size", size.to_string()}});
    }
    if (row.tablespace_location_id && row.tablespace_location) {
        record.add_tablespace_info(std::move(info));
    }
    return {};
}

}  // namespace

std::expected<bool, Error> tablespace_map_needed(client::DefaultClient& sql) {
    // The longest link target a tar header holds.
    constexpr std::size_t k_tar_link_target = 99;
    const auto locations = TRY_MAP(sql.tablespace_locations(), [](client::Error e) {
        return backup::tablespace_error(share(std::move(e)));
    });
    const std::string* far = nullptr;
    const std::string* in_place = nullptr;
    for (const auto& [oid, location] : locations) {
        if (location.size() > k_tar_link_target && far == nullptr) {
            far = &location;
        }
        if (!location.empty() && location.front() != '/' && in_place == nullptr) {
            in_place = &location;
        }
    }
    if (far != nullptr && in_place != nullptr) {
        return std::unexpected(backup::in_place_tablespace_without_map(*in_place, *far));
    }
    return far != nullptr;
}

rc::StartWaitAnswer start_wait_answer(const client::DefaultClient::BaseBackupPhase& phase) {
    using Answer = client::DefaultClient::BaseBackupPhase::Answer;
    switch (phase.answer) {
        case Answer::Phase:
            break;
        case Answer::NoSender:
            return rc::StartWaitAnswer::NoSender;
        case Answer::Unknown:
            return rc::StartWaitAnswer::Unknown;
        case Answer::NoAnswer:
            return rc::StartWaitAnswer::NoAnswer;
    }
    if (phase.phase == "initializing" || phase.phase == "waiting for checkpoint to finish" ||
        phase.phase == "estimating backup size") {
        return rc::StartWaitAnswer::Working;
    }
    return rc::StartWaitAnswer::Passed;
}

std::optional<std::string> skipped_file(std::string_view message) {
    constexpr std::string_view k_prefix = "skipping special file \"";
    if (!message.starts_with(k_prefix) || !message.ends_with('"') || message.size() <= k_prefix.size() + 1) {
        return std::nullopt;
    }
    std::string_view file = message.substr(k_prefix.size(), message.size() - k_prefix.size() - 1);
    if (file.starts_with("./")) {
        file.remove_prefix(2);
    }
    return std::string(file);
}

void warn_skipped_files(const char* key, const std::vector<std::string>& files) {
    if (files.empty() || !logging::enabled(logging::Level::Warn)) {
        return;
    }
    std::string names;
    for (const std::string& file : files) {
        names += (names.empty() ? "\"" : ", \"") + file + "\"";
    }
    logging::warn("dorvane::remote::replication_stream", "{}",
                  tolmen::Tolmen::tolmen(key, {{"count", tolmen::num(files.size())}, {"files", names}}));
}

std::expected<BaseBackupStream, Error> BaseBackupStream::start_basebackup_stream(
    client::ReplicationClient client, const catalog::Identifier& label, std::optional<nxdx::pure::page::Lsn> from,
    WalMethod method, std::uint32_t server_version, bool progress, bool fast_checkpoint,
    std::optional<MaxRate> max_rate, bool tablespace_map, std::shared_ptr<fs_utils::PageReport> damage) {
    rc::BaseBackupOptionsExt options;
    options.options.label = label.text();
    if (progress) {
        options.options.progress = true;
    }
    if (fast_checkpoint) {
        options.options.fast = true;
    }
    if (method != WalMethod::None) {
        options.options.wal = method == WalMethod::Fetch;
        // The backup holds the WAL it needs: the server need not wait until its
        // archiver has stored that WAL too, which a slow archiver makes long.
        options.options.nowait = true;
    }
    if (max_rate) {
        options.options.max_rate = max_rate->value();
    }
    options.options.tablespace_map = tablespace_map;
    if (from) {
        options.from_lsn = from->to_string();
    }
    // A server or network that stops ends the backup: the wait for the start position
    // as the server's answers allow (see `handle_stream`), or within its own limit,
    // every later silence within the silence limit, except the server's wait for
    // archiving when the backup holds no WAL of its own.
    const auto timeouts = TRY_MAP(client.server_timeouts(), [](rc::Error e) {
        return backup::replication_system_information(share(std::move(e)));
    });
    auto skipped = std::make_shared<std::vector<std::string>>();
    auto pages = damage ? std::make_shared<ServerPageNotices>(std::move(damage)) : nullptr;
    client.inner().set_notice_handler([skipped, pages](const pglink::ServerNotice& notice) {
        if (pages && notice.warning && pages->take(notice.message)) {
            return;
        }
        if (auto file = skipped_file(notice.message); file && notice.warning) {
            logging::warn("dorvane::remote::replication_stream", "{}",
                          tolmen::Tolmen::tolmen("server_skipped_file", {{"file", *file}}));
            skipped->push_back(std::move(*file));
            return;
        }
        pglink::log_server_notice(notice);
    });
    const int sender_pid = client.inner().backend_pid();
    auto stream = TRY_MAP(client.inner().base_backup_for_server_version(options, server_version), [](rc::Error e) {
        return backup::common_error(common_errors::replication_backup_start(share(std::move(e))));
    });
    rc::BaseBackupReader reader(std::move(stream), server_version);
    reader.set_limits(rc::BaseBackupLimits{.start = timeouts.checkpoint_limit(),
                                           .silence = timeouts.silence_limit(),
                                           .server_waits_for_archive = method == WalMethod::None});
    return BaseBackupStream(std::move(reader), method, from.has_value(), fast_checkpoint, sender_pid, timeouts,
                            std::move(skipped), std::move(pages));
}

Error BaseBackupStream::start_position_timeout(rc::Error cause) const {
    const rc::StartWait wait = reader_.start_wait();
    backup::StartWaitFacts facts;
    if (wait.last_answer == rc::StartWaitAnswer::NoAnswer) {
        facts.seen = backup::StartWaitFacts::Seen::NoAnswer;
    } else if (wait.probed) {
        facts.seen = backup::StartWaitFacts::Seen::NoProgress;
    }
    facts.waited = wait.waited;
    facts.limit = timeouts_.checkpoint_limit();
    facts.silence = timeouts_.silence_limit();
    facts.checkpoint_timeout = timeouts_.checkpoint_timeout;
    facts.wal_sender_timeout = timeouts_.wal_sender_timeout;
    facts.fast_checkpoint = fast_checkpoint_;
    facts.checkpoint_seen = checkpoint_seen_;
    return backup::start_position_timeout(facts, share(std::move(cause)));
}

std::expected<BaseBackupOutcome, Error> BaseBackupStream::handle_stream(catalog::Backup& record, std::uint32_t /*server_version*/,
                                                           WalStreamState wal_state, CopyDataState sink,
                                                           client::DefaultClient& sql, StopSender stop,
                                                           std::vector<tablespaces::TablespaceMap> maps,
                                                           const progressbar::MaybeProgressBar& progress) && {
    // The bar is shown once the tablespace rows have given the total, before the
    // first archive's data.
    std::optional<std::uint64_t> estimate = 0;
    // Declared before the task, so that the task is cancelled and joined before the
    // stop channel closes on every way out of here.
    std::optional<BytesReceiver> wal_bytes;
    std::optional<WalTask> wal_task;
    // A failing WAL task breaks off the base backup at once: its connection is shut
    // down, which wakes the read below whatever it was waiting for. (The reader, and
    // with it the connection, outlives the task, which is joined before this returns.)
    auto wal_failed = std::make_shared<std::atomic<bool>>(false);
    const auto abort_base_backup = [wal_failed, abort = reader_.abort_handle()] {
        wal_failed->store(true);
        abort.abort();
    };

    // Until the start position comes, the server is asked how the backup stands, each
    // question bounded by the silence limit.
    if (sender_pid_ != 0) {
        reader_.set_start_probe([this, &sql, silence = timeouts_.silence_limit()] {
            const auto answer =
                start_wait_answer(sql.base_backup_phase(sender_pid_, std::chrono::steady_clock::now() + silence));
            if (answer == rc::StartWaitAnswer::Working) {
                checkpoint_seen_ = true;
            }
            return answer;
        });
    }

    // The server sends the start position once its checkpoint has finished, which a
    // spread checkpoint makes long: the wait is said, and its end.
    log_info("dorvane::remote::replication_stream",
             fast_checkpoint_ ? "waiting_for_fast_checkpoint_msg" : "waiting_for_checkpoint_msg");
    progress.start_phase(tolmen::Tolmen::tolmen("progress_checkpoint"), std::nullopt);

    bool archives_begun = false;
    std::optional<std::uint64_t> current;
    for (;;) {
        auto next = reader_.next();
        if (wal_failed->load() && wal_task) {
            // The WAL the backup needs is lost, so the base backup is of no use; when
            // the read failed, it was the task breaking it off. The task's error is
            // the cause either way.
            auto outcome = wal_task->join();
            wal_task.reset();
            if (!outcome) {
                return std::unexpected(std::move(outcome).error());
            }
        }
        if (!next && incremental_ && !record.start_lsn().lsn && next.error().kind() == rc::ErrorKind::Db &&
            next.error().sqlstate() == k_syntax_error) {
            // Refused before it began: the server takes BASE_BACKUP without FROM_LSN only.
            return std::unexpected(backup::incremental_unsupported(share(std::move(next).error())));
        }
        if (!next && !record.start_lsn().lsn && next.error().kind() == rc::ErrorKind::Timeout) {
            return std::unexpected(start_position_timeout(std::move(next).error()));
        }
        if (!next && pages_ && record.stop_lsn_value() && next.error().kind() == rc::ErrorKind::Db &&
            next.error().sqlstate() == k_data_corrupted) {
            // Everything came, the end position included: the server only says that
            // pages it sent failed their checksums, as its warnings named them.
            pages_->report().at_least(1);
            break;
        }
        auto event = TRY_MAP(std::move(next), stream_failed);
        if (auto* start = std::get_if<rc::StartPosition>(&event)) {
            log_info("dorvane::remote::replication_stream", "checkpoint_done_msg");
            TRY(handle_backup_info(wal_task, method_, record, stop, start->info.wal, start->info.timeline_id, wal_state,
                                   wal_bytes, abort_base_backup));
        } else if (auto* end = std::get_if<rc::EndPosition>(&event)) {
            TRY(handle_backup_info(wal_task, method_, record, stop, end->info.wal, end->info.timeline_id, wal_state,
                                   wal_bytes, abort_base_backup));
        } else if (auto* tablespace = std::get_if<rc::Tablespace>(&event)) {
            TRY(handle_tablespace_info(record, tablespace->info, sql, estimate));
            if (pages_ && tablespace->info.tablespace_location_id && tablespace->info.tablespace_location) {
                pages_->tablespace(*tablespace->info.tablespace_location_id, *tablespace->info.tablespace_location);
            }
        } else if (auto* archive = std::get_if<rc::ArchiveStart>(&event)) {
            if (!archives_begun) {
                archives_begun = true;
                progress.start_phase(tolmen::Tolmen::tolmen("progress_receive"),
                                     estimate && *estimate > 0 ? estimate : std::optional<std::uint64_t>());
                TRY_MAP(record.add_tablespaces_maps(maps),
                        [](tablespaces::Error e) { return backup::tablespace_error(share(std::move(e))); });
                auto* plain = sink.unarchive();
                if (plain != nullptr && plain->tablespaces_target() != nullptr && record.tablespaces_info()) {
                    TRY_MAP(record.tablespaces_info()->prepare_tablespaces(*plain->tablespaces_target()),
                            [](tablespaces::Error e) { return backup::tablespace_error(share(std::move(e))); });
                }
            }
            if (auto* plain = sink.unarchive()) {
                TRY(plain->flush(current, progress));
            }
            current = archive->tablespace_oid;
            if (auto* compressed = sink.compress(); compressed != nullptr && current) {
                TRY(compressed->add_tablespace(*current));
            }
        } else if (auto* data = std::get_if<rc::ArchiveData>(&event)) {
            // The received buffer itself goes on, without a copy.
            auto owner = std::make_shared<rc::CopyBuffer>(std::move(data->buffer));
            TRY(sink.write(SharedBytes(std::move(owner), data->bytes), current, progress));
        } else if (std::holds_alternative<rc::BackupEnd>(event)) {
            break;
        }
    }

    record.increase_size(TRY(std::move(sink).finish()));
    if (wal_task) {
        log_info("dorvane::remote::replication_stream", "waiting_wal_stream");
        auto outcome = wal_task->join();
        wal_task.reset();
        if (!outcome) {
            return std::unexpected(std::move(outcome).error());
        }
        if (record.is_archived() && wal_bytes) {
            record.increase_size(wal_bytes->borrow_and_update());
        }
    }
    return BaseBackupOutcome{*skipped_};
}

}  // namespace dorvane::remote::replication_stream
