// `remove` through the real binary on real backup directories: what each selection
// deletes, the confirmation on a terminal (a pseudo-terminal here), and a catalog that
// stays true to the disk when a deletion fails part-way.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog/catalog.hpp"
#include "support/backup_chains.hpp"
#include "support/files.hpp"
#include "support/immutable.hpp"
#include "support/run_dorvane.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_run.hpp"
#include "support/watch.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using dorvane::testing::read_file;
using dorvane::testing::set_immutable;
using dorvane::testing::write_file;
using dorvane::catalog::Catalog;
using dorvane::catalog::backup::Status;

using Outcome = dorvane::testing::TerminalOutcome;
using dorvane::testing::Terminal;

Outcome run_dorvane(const std::vector<std::string>& args, const Terminal& terminal, const fs::path& scratch) {
    return dorvane::testing::run_dorvane_on_terminal(args, terminal, scratch);
}

// A backups directory with F <- I1 <- I2, a second branch F <- J1 and an unrelated full
// backup G, each with a directory of a few files, and archived WAL that must stay.
class RemoveE2e : public ::testing::Test {
protected:
    void SetUp() override {
        backups_ = tmp_ / "backups";
        auto catalog = Catalog::with_directory(backups_);
        ASSERT_TRUE(catalog.has_value());
        for (auto& [name, backup] : dorvane::testing::branching_chains()) {
            backup.set_comment("backup " + name);
            backup.increase_size(1000);
            backup.finish(Status::done(), backup.start_time() + std::chrono::minutes(1));
            const std::string id = backup.identifier().text();
            id_[name] = id;
            name_[id] = name;
            const fs::path dir = backups_ / id;
            write_file(dir / "base/1/1259", std::string(600, 'p'));
            write_file(dir / "global/pg_control", std::string(400, 'c'));
            fs::create_directories(dir / "pg_tblspc");
            fs::create_directories(dir / "pg_wal/archive_status");
            fs::create_symlink(tmp_ / "outside", dir / "link_to_outside");
            fs::create_symlink(tmp_ / "nowhere", dir / "dangling");
            ASSERT_TRUE(catalog->add_backup(std::move(backup)).has_value());
        }
        ASSERT_TRUE(catalog->save().has_value());
        write_file(tmp_ / "outside/keep", "keep");
        write_file(backups_ / "wal/000000010000000000000001", "wal");
    }

    Outcome remove(std::vector<std::string> args, const Terminal& terminal = {}) {
        args.insert(args.begin(), {"remove", "-B", backups_.string()});
        return run_dorvane(args, terminal, tmp_.path());
    }

    std::vector<std::string> ids(const std::vector<std::string>& names) const {
        std::vector<std::string> out;
        for (const std::string& name : names) {
            out.push_back(name == "MISSING" ? "NOSUCHBACKUP" : id_.at(name));
        }
        return out;
    }

    // The backups the catalog file lists, by name.
    std::set<std::string> in_catalog() const {
        auto catalog = Catalog::load_or_create(backups_, false, true);
        EXPECT_TRUE(catalog.has_value());
        std::set<std::string> out;
        for (const auto& [id, record] : catalog->backups) {
            out.insert(name_.at(id.text()));
        }
        return out;
    }

    // The backups whose directory is whole, by name.
    std::set<std::string> on_disk() const {
        std::set<std::string> out;
        for (const auto& [name, id] : id_) {
            const fs::path dir = backups_ / id;
            if (fs::is_regular_file(dir / "base/1/1259") && fs::is_regular_file(dir / "global/pg_control") &&
                fs::is_directory(dir / "pg_wal/archive_status")) {
                out.insert(name);
            } else {
                EXPECT_FALSE(fs::exists(fs::symlink_status(dir))) << name << " is partly deleted";
            }
        }
        return out;
    }

    void expect_untouched_outside() const {
        EXPECT_EQ(read_file(tmp_ / "outside/keep"), "keep");
        EXPECT_EQ(read_file(backups_ / "wal/000000010000000000000001"), "wal");
    }

    dorvane::testing::TempDir tmp_;
    fs::path backups_;
    std::map<std::string, std::string> id_;    // name -> identifier
    std::map<std::string, std::string> name_;  // identifier -> name
};

const std::set<std::string> k_all = {"F", "I1", "J1", "I2", "G"};

struct SelectionCase {
    const char* label;
    std::vector<std::string> names;  // given with -i, in this order
    std::vector<std::string> flags;
    int status;
    std::set<std::string> left;
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.label; }

class RemoveSelectionE2e : public RemoveE2e, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(RemoveSelectionE2e, DeletesWhatIsSelected) {
    const SelectionCase& c = GetParam();
    std::vector<std::string> args = c.flags;
    for (const std::string& id : ids(c.names)) {
        args.insert(args.end(), {"-i", id});
    }
    const Outcome r = remove(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(in_catalog(), c.left);
    EXPECT_EQ(on_disk(), c.left);
    expect_untouched_outside();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveSelectionE2e,
    ::testing::Values(
        // A backup goes with every backup made on top of it, on both branches.
        SelectionCase{"full_with_all_branches", {"F"}, {"-y"}, 0, {"G"}},
        SelectionCase{"incremental_with_its_chain", {"I1"}, {"--yes"}, 0, {"F", "J1", "G"}},
        SelectionCase{"single_from_the_middle", {"I1"}, {"--single", "-y"}, 0, {"F", "J1", "I2", "G"}},
        SelectionCase{"single_twice", {"J1", "J1"}, {"-s", "-y"}, 0, {"F", "I1", "I2", "G"}},
        SelectionCase{"prune_ignores_identifiers", {"I2"}, {"--prune", "-y"}, 0, {}},
        SelectionCase{"nothing_selected_is_a_command_line_error", {}, {"-y"}, 2, k_all},
        SelectionCase{"unknown_identifier_changes_nothing", {"G", "MISSING"}, {"-y"}, 1, k_all},
        SelectionCase{"unknown_single_identifier_changes_nothing", {"G", "MISSING"}, {"-s", "-y"}, 1, k_all}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.label); });

TEST_F(RemoveE2e, MessagesOfOneAndOfSeveralBackups) {
    const Outcome one = remove({"-y", "-i", id_.at("G")});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.err.find("Backup " + id_.at("G") + " has been deleted"), std::string::npos) << one.err;
    EXPECT_EQ(one.err.find("have been deleted"), std::string::npos) << one.err;

    const Outcome chain = remove({"-y", "-i", id_.at("I1")});
    ASSERT_EQ(chain.status, 0) << chain.err;
    EXPECT_NE(chain.err.find("Backups " + id_.at("I2") + ", " + id_.at("I1") + " have been deleted"),
              std::string::npos)
        << chain.err;

    const Outcome unknown = remove({"-y", "-i", "NOSUCHBACKUP"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("Error while removing backup(s)\nCaused by:\n  -> Backup NOSUCHBACKUP is not found to "
                               "remove in \"" + backups_.string() + "\""),
              std::string::npos)
        << unknown.err;

    // Neither -i nor --prune: a command-line error that names both, and nothing removed.
    const auto kept = in_catalog();
    const Outcome none = remove({"-y"});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("One of -i,--identifier (the backups to remove) and --prune (all backups) is required"),
              std::string::npos)
        << none.err;
    EXPECT_EQ(in_catalog(), kept);
}

TEST_F(RemoveE2e, ConfirmationOnTheTerminal) {
    // Declined (after a key that does not answer): nothing changes, success.
    const Outcome declined = remove({"-i", id_.at("I1")}, Terminal{true, "xn"});
    EXPECT_EQ(declined.status, 0) << declined.err;
    EXPECT_EQ(in_catalog(), k_all);
    EXPECT_EQ(on_disk(), k_all);
    const std::string listing = "The following backup(s) are going to be removed:\n" + id_.at("I2") +
                                " from 2023-11-15 01:13:20 +00:00\ncomment: backup I2\n" + id_.at("I1") +
                                " from 2023-11-14 23:13:20 +00:00\ncomment: backup I1\n";
    EXPECT_NE(declined.err.find(listing), std::string::npos) << declined.err;
    EXPECT_NE(declined.terminal.find("Are you sure? This action can not be undone! [y/n] no"), std::string::npos)
        << declined.terminal;

    // Without a terminal to ask on and without --yes (a scheduler's run, or an answer
    // piped in on a terminal) the command fails, says what to add, and removes nothing.
    for (const Terminal& unattended_terminal : {Terminal{}, Terminal{true, "y", false, {}, "y\n"}}) {
        const Outcome unattended = remove({"-i", id_.at("I1")}, unattended_terminal);
        EXPECT_EQ(unattended.status, 1) << unattended.err;
        EXPECT_NE(unattended.err.find(listing), std::string::npos) << unattended.err;
        EXPECT_NE(unattended.err.find("Error while removing backup(s)\nCaused by:\n  -> No backup was removed: "
                                      "there is no terminal to confirm the removal on"),
                  std::string::npos)
            << unattended.err;
        EXPECT_NE(unattended.err.find("add --yes"), std::string::npos) << unattended.err;
        EXPECT_EQ(unattended.terminal.find("[y/n]"), std::string::npos) << unattended.terminal;
        EXPECT_EQ(in_catalog(), k_all);
        EXPECT_EQ(on_disk(), k_all);
    }

    const Outcome accepted = remove({"-i", id_.at("I1")}, Terminal{true, "Y"});
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    EXPECT_NE(accepted.terminal.find("[y/n] yes"), std::string::npos) << accepted.terminal;
    EXPECT_EQ(in_catalog(), (std::set<std::string>{"F", "J1", "G"}));
    EXPECT_EQ(on_disk(), (std::set<std::string>{"F", "J1", "G"}));

    // Ctrl-C during the question, as a signal (SIGINT, or SIGTERM from `kill`) or typed
    // as a key on the terminal: one line names the signal, status 1, nothing removed,
    // and the terminal's settings come back (its answer line ends).
    Terminal by_signal{true, ""};
    by_signal.interrupt = true;
    Terminal by_term = by_signal;
    by_term.interrupt_signal = SIGTERM;
    const std::vector<std::pair<Terminal, const char*>> stops{
        {by_signal, "SIGINT"}, {by_term, "SIGTERM"}, {Terminal{true, "\x03"}, "SIGINT"}};
    for (const auto& [terminal, signal] : stops) {
        SCOPED_TRACE(std::string(signal) + (terminal.interrupt ? " sent" : " typed"));
        const Outcome cancelled = remove({"-i", id_.at("G")}, terminal);
        EXPECT_EQ(cancelled.status, 1) << cancelled.err;
        EXPECT_TRUE(cancelled.err.ends_with(std::string("][ERROR] The remove command was interrupted by ") + signal +
                                            "\n"))
            << cancelled.err;
        EXPECT_EQ(cancelled.err.find("Error while removing"), std::string::npos) << cancelled.err;
        EXPECT_NE(cancelled.terminal.find("[y/n] "), std::string::npos) << cancelled.terminal;
        EXPECT_EQ(cancelled.terminal.find("[y/n] no"), std::string::npos) << cancelled.terminal;
        EXPECT_TRUE(cancelled.echo_after);
        EXPECT_EQ(in_catalog(), (std::set<std::string>{"F", "J1", "G"}));
        EXPECT_EQ(on_disk(), (std::set<std::string>{"F", "J1", "G"}));
    }

    // --yes asks nothing, even with a terminal at hand.
    const Outcome answered = remove({"-y", "-i", id_.at("G")}, Terminal{true, ""});
    EXPECT_EQ(answered.status, 0) << answered.err;
    EXPECT_EQ(answered.terminal.find("[y/n]"), std::string::npos) << answered.terminal;
    EXPECT_EQ(answered.err.find("The following backup(s)"), std::string::npos) << answered.err;
    EXPECT_EQ(in_catalog(), (std::set<std::string>{"F", "J1"}));
    expect_untouched_outside();
}

TEST_F(RemoveE2e, FailurePartWayLeavesTheCatalogTrue) {
    // The selection of F is I2, I1, J1, F; J1's directory is replaced by a file, so its
    // deletion fails after I2 and I1 are gone.
    const fs::path j1 = backups_ / id_.at("J1");
    fs::remove_all(j1);
    write_file(j1, "not a directory");

    const Outcome r = remove({"-y", "-i", id_.at("F")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error while removing backup(s)\nCaused by:\n  -> DirTypeError\n  -> \"" + j1.string() +
                         "\" is not a directory"),
              std::string::npos)
        << r.err;
    // I2 and I1 are gone from disk and catalog; J1 is no longer listed; F, which J1 and
    // I1 rested on, is listed and whole.
    EXPECT_EQ(in_catalog(), (std::set<std::string>{"F", "G"}));
    EXPECT_FALSE(fs::exists(backups_ / id_.at("I2")));
    EXPECT_FALSE(fs::exists(backups_ / id_.at("I1")));
    EXPECT_TRUE(fs::is_regular_file(j1));
    EXPECT_TRUE(fs::is_regular_file(backups_ / id_.at("F") / "base/1/1259"));
}

TEST_F(RemoveE2e, DirectoryPartlyDeletedIsNoLongerListed) {
    // A file that cannot be unlinked stops the deletion of I1 half-way.
    const fs::path stuck = backups_ / id_.at("I1") / "base/1/1259";
    if (!set_immutable(stuck, true)) {
        GTEST_SKIP() << "immutable attribute not available here";
    }
    const Outcome r = remove({"-y", "-i", id_.at("I1")});
    const fs::path marked = backups_ / (id_.at("I1") + ".removing");
    set_immutable(marked / "base/1/1259", false);  // the deletion renamed it first
    set_immutable(stuck, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Caused by:\n  -> CommonError\n  -> An error occurred while removing the file"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(in_catalog(), (std::set<std::string>{"F", "J1", "G"}));
    EXPECT_FALSE(fs::exists(backups_ / id_.at("I2")));
    // What is left was renamed before the deletion began: nothing carries I1's name,
    // and the next command holding the lock finishes the deletion.
    EXPECT_FALSE(fs::exists(backups_ / id_.at("I1")));
    EXPECT_TRUE(fs::exists(marked));
    const Outcome listed = remove({"-y", "-i", id_.at("J1")});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_FALSE(fs::exists(marked)) << listed.err;
    EXPECT_EQ(in_catalog(), (std::set<std::string>{"F", "G"}));
}

// `remove` killed with SIGKILL at each step of a deletion: once the directory carries
// its removal mark, once its first file is gone, once the marked directory is gone.
// Whenever it dies, a record that names the backup has its directory (under its name
// or its removal mark) beside it, `list` never shows a backup whose files are gone,
// and that next command finishes the deletion.
TEST_F(RemoveE2e, KilledAtAnyStepNeverLeavesARecordOfDeletedFiles) {
    enum class At { Marked, FirstFileGone, MarkedGone };
    const std::pair<At, const char*> cases[] = {{At::Marked, "G"}, {At::FirstFileGone, "I2"}, {At::MarkedGone, "J1"}};
    for (const auto& [at, name] : cases) {
        SCOPED_TRACE(name);
        const std::string id = id_.at(name);
        const fs::path dir = backups_ / id;
        const fs::path marked = backups_ / (id + ".removing");
        // Enough files that the deletion is under way for a while.
        for (int k = 0; k < 2000; ++k) {
            write_file(dir / "base/5" / std::to_string(k), "page");
        }
        dorvane::testing::DirectoryWatch watch;
        ASSERT_TRUE(watch.add(backups_, IN_MOVED_TO | IN_DELETE));
        ASSERT_TRUE(watch.add(dir / "base/5", IN_DELETE));  // the same directory once renamed
        const pid_t pid = dorvane::testing::start_dorvane({"remove", "-B", backups_.string(), "-y", "-i", id},
                                                          tmp_ / "remove.err");
        const bool seen = watch.wait_for([&](const dorvane::testing::DirectoryWatch::Event& event) {
            switch (at) {
                case At::Marked:
                    return (event.mask & IN_MOVED_TO) != 0 && event.name == marked.filename();
                case At::FirstFileGone:
                    return (event.mask & IN_DELETE) != 0 && event.dir != backups_;
                case At::MarkedGone:
                    return (event.mask & IN_DELETE) != 0 && (event.mask & IN_ISDIR) != 0 &&
                           event.name == marked.filename();
            }
            return false;
        });
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(seen) << read_file(tmp_ / "remove.err");

        // The catalog file as the killed run left it, read without a lock holder's repairs.
        auto left = Catalog::load_or_create(backups_, false, true);
        ASSERT_TRUE(left.has_value());
        if (left->backup(dorvane::catalog::Identifier(id)) != nullptr) {
            EXPECT_TRUE(fs::is_regular_file(dir / "base/1/1259") || fs::is_directory(marked))
                << "the record names a backup whose files are gone";
        }
        const auto listed = dorvane::testing::run_dorvane_clean({"list", "-B", backups_.string(), "--json"});
        ASSERT_TRUE(listed.ok()) << listed.err;
        std::set<std::string> shown;
        for (const auto& entry : nlohmann::json::parse(listed.out)) {
            shown.insert(entry.at("identifier").get<std::string>());
        }
        if (shown.contains(id)) {
            EXPECT_TRUE(fs::is_regular_file(dir / "base/1/1259")) << "listed, but its files are gone";
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(marked))) << "the cut deletion was not finished";
    }
    expect_untouched_outside();
}

}  // namespace
