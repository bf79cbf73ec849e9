// The ".file.sync.dat" records: the format, the status of a file against its
// header and record, the rewrite that never loses records, and the restored
// modification time as stat(1) shows it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/io/netbuf.h"
#include "foundation/io/packet.h"
#include "foundation/testing/fs_test_util.h"
#include "foundation/testing/log_capture.h"
#include "ft_engine/files/at_path.h"
#include "ft_engine/files/file.h"
#include "ft_engine/sync/folder_records.h"
#include "ft_engine/sync/sync_records.h"

namespace {

using tarq_test::slurp;

// Values are laid down with their length after their bytes, so a reader works from the end and
// meets the size first, then the modification time, the change time and the folder flag. The push
// order is therefore part of the format. The change time defaults to 1, a value other than 0,
// which matters because a stored record with change time 0 is judged differently by
// check_sync_file_status.
netbuf header(uint64_t size, int64_t mtime, int64_t ctime = 1, bool folder = false) {
    netbuf h;
    netbuf_packet::push_int64(h, folder ? 1 : 0);
    netbuf_packet::push_int64(h, ctime);
    netbuf_packet::push_int64(h, mtime);
    netbuf_packet::push_ulong(h, size);
    return h;
}

// A plain transfer's header: the size alone.
netbuf size_only(uint64_t size) {
    // The size is also the last value of a full header, so this is a valid tail with the three
    // fields before it absent.
    netbuf h;
    netbuf_packet::push_ulong(h, size);
    return h;
}

// Standard output only. The exit status is dropped, and a popen that fails gives an empty string,
// so callers compare the text itself.
std::string shell(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, p))
            out += buffer;
        ::pclose(p);
    }
    return out;
}

int64_t mtime_of(const std::string& path) {
    // Zeroed first, so a path that stat cannot read gives time 0. The result is in whole seconds,
    // the unit the headers carry.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtime;
}

// GoogleTest builds a new fixture for each test, so each starts with its own tree and no record
// file. records() names the one in the tree's root; tests that use subfolders spell out their
// paths.
class SyncRecords : public ::testing::Test {
  protected:
    tarq_test::temp_tree tree;
    std::string records() const { return tree.path(ft_sync::record_file_name); }
};

TEST_F(SyncRecords, FileIsTheSortedEntriesThenTheCount) {
    // Written in the order b, a, so that the expected bytes show sorting by name. The second write
    // must also carry over the record the first one left.
    ft_sync::write_record(tree.path("b"), header(2, 20));
    ft_sync::write_record(tree.path("a"), header(1, 10));

    // Each name (bytes, length 1, count byte 1), then its record (folder flag 0,
    // change time 1, modification time, size) as a netbuf value of 7 bytes;
    // last the entry count 2.
    const unsigned char expected[] = {
        0x61, 0x01, 0x01,                                     // "a"
        0x00, 0x01, 0x01, 0x0a, 0x01, 0x01, 0x01, 0x07, 0x01, // 0, 1, 10, 1
        0x62, 0x01, 0x01,                                     // "b"
        0x00, 0x01, 0x01, 0x14, 0x01, 0x02, 0x01, 0x07, 0x01, // 0, 1, 20, 2
        0x02, 0x01,                                           // two entries
    };
    // Built from iterators because the bytes contain 0x00, where a C string would end. That byte
    // is the folder flag: zero is stored as a bare length of 0, so the record takes 1 + 2 + 2 + 2
    // = 7 bytes.
    EXPECT_EQ(slurp(records()), std::string(std::begin(expected), std::end(expected)));

    const ft_sync::record_map read = ft_sync::read_sync_file(records());
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read.at("a").to_string(), header(1, 10).to_string());
    EXPECT_EQ(ft_sync::get_record(tree.path("b")).to_string(), header(2, 20).to_string());
    // A name without a record gives an empty buffer, and a record file that does not exist gives
    // an empty map; neither is an error.
    EXPECT_TRUE(ft_sync::get_record(tree.path("c")).empty());
    EXPECT_TRUE(ft_sync::read_sync_file(tree.path("missing/.file.sync.dat")).empty());
}

TEST_F(SyncRecords, DuplicateNameKeepsTheFirstRecordRead) {
    netbuf content;
    netbuf_packet::push_string(content, "x");
    netbuf_packet::push_netbuf(content, header(1, 1));
    netbuf_packet::push_string(content, "x");
    netbuf_packet::push_netbuf(content, header(2, 2));
    // The count covers entries, duplicates included, and goes last because decoding starts there.
    // Reading backwards, the second "x" comes first, so size 2 wins over size 1.
    netbuf_packet::push_uint32(content, 2);
    const ft_sync::record_map read = ft_sync::decode_records(content);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read.at("x").to_string(), header(2, 2).to_string());
    netbuf single;
    netbuf_packet::push_string(single, "x");
    netbuf_packet::push_netbuf(single, header(2, 2));
    netbuf_packet::push_uint32(single, 1);
    // Encoding counts the map's entries, so the duplicate is gone and the count drops from 2 to 1.
    EXPECT_EQ(ft_sync::encode_records(read).to_string(), single.to_string());
}

TEST_F(SyncRecords, RecordFileThatCannotBeReadIsNotRewritten) {
    // A damaged file, one held by another handle of this process and a
    // folder in the record file's place: each keeps what it had.
    const std::string damaged = tree.write(ft_sync::record_file_name, "\x01\xff\x01\x05");
    tarq_test::log_capture log;
    ft_sync::write_record(tree.path("f"), header(1, 1));
    EXPECT_EQ(slurp(damaged), "\x01\xff\x01\x05");
    // Counted before the cases below, whose writes run with the same capture still in place.
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines().at(0).find("cannot write sync for " + tree.path("f")), std::string::npos)
        << log.lines().at(0);

    const std::string held_dir = tree.mkdir("held");
    // Gives the folder a record first, so that there is something to lose when the next write is
    // refused.
    ft_sync::write_record(held_dir + "/a", header(1, 1));
    const std::string before = slurp(held_dir + "/.file.sync.dat");
    {
        // The handle must stay open across the write, since it is what makes the record file
        // unreadable to write_record.
        ft::file reader;
        ASSERT_TRUE(reader.open(held_dir + "/.file.sync.dat", ft::file_read));
        ft_sync::write_record(held_dir + "/b", header(2, 2));
    }
    EXPECT_EQ(slurp(held_dir + "/.file.sync.dat"), before);

    const std::string blocked = tree.mkdir("blocked");
    tree.mkdir("blocked/.file.sync.dat");
    ft_sync::write_record(blocked + "/a", header(1, 1));
    EXPECT_TRUE(std::filesystem::is_directory(blocked + "/.file.sync.dat"));
}

TEST_F(SyncRecords, RewriteReplacesTheFileWhole) {
    ft_sync::write_record(tree.path("a"), header(1, 1));
    const std::string first = slurp(records());
    // A reader of the old file keeps reading the complete old records.
    const int old_fd = ::open(records().c_str(), O_RDONLY);
    ASSERT_GE(old_fd, 0);
    // Goes through although old_fd is open: a plain descriptor does not hold the file as the
    // ft::file handle in the test above does. The new file takes over the name, while old_fd still
    // refers to the old one.
    ft_sync::write_record(tree.path("b"), header(2, 2));
    // Room for more than the old content. With one record the file has 14 bytes and a second adds
    // 12, so a file rewritten in place would yield 26 of the 30 bytes asked for and differ from
    // first.
    std::string old(first.size() + 16, '\0');
    old.resize(static_cast<std::size_t>(::pread(old_fd, old.data(), old.size(), 0)));
    ::close(old_fd);
    EXPECT_EQ(old, first);
    EXPECT_EQ(ft_sync::read_sync_file(records()).size(), 2u);
    // With -A, ls also lists names that begin with a dot, as the temporaries' names do.
    EXPECT_EQ(shell("ls -A " + tree.root()), ".file.sync.dat\n") << "no temporary left";
}

TEST_F(SyncRecords, RestoredModificationTimeIsWhatStatShows) {
    const std::string file = tree.write("file", "content");
    ASSERT_TRUE(ft_sync::restore_mtime(file, header(7, 1234567890)));
    EXPECT_EQ(shell("stat -c %Y '" + file + "'"), "1234567890\n");
    EXPECT_FALSE(ft_sync::restore_mtime(tree.path("missing"), header(7, 1)));
    // A buffer that does not hold the header's fields is refused, even though the file exists.
    EXPECT_FALSE(ft_sync::restore_mtime(file, netbuf::from_string("x")));
}

TEST_F(SyncRecords, StatusOfAFileAgainstHeaderAndRecord) {
    const std::string file = tree.write("file", "12345");
    const std::string bracket = tree.write("a[1].txt", "12345");
    const int64_t t = mtime_of(file);
    // The bracket row uses t as that file's own time, so both files must show the same second.
    ASSERT_EQ(t, mtime_of(bracket));
    // Status 0 means the file is already as sent, 1 that it can be replaced (absent, or
    // unchanged_here), 2 that it is changed_here. For example, the file has 5 bytes and time t
    // while the header says 9 and t + 1: a record of 5, t and change time 0 gives 1, but with
    // change time 7, or time t - 1, it gives 2. Only status 0 adds the size to the done count;
    // equal kind and size with another time adds nothing.
    struct {
        const char* what;
        std::string target;
        netbuf sent;
        netbuf stored; // empty: no record
        int status;
        bool same_kind_and_size;
        uint64_t done_added;
    } rows[] = {
        {"absent here", tree.path("other"), header(5, t), {}, 1, false, 0},
        {"same size, kind and time", file, header(5, t), {}, 0, true, 5},
        {"name with glob characters", bracket, header(5, t), {}, 0, true, 5},
        {"other time, no record", file, header(5, t + 1), {}, 2, true, 0},
        {"other size, no record", file, header(6, t), {}, 2, false, 0},
        {"a folder sent for a file", file, header(5, t, 1, true), {}, 2, false, 0},
        {"record matches, change time 0", file, header(9, t + 1), header(5, t, 0), 1, false, 0},
        {"record matches, change time set", file, header(9, t + 1), header(5, t, 7), 2, false, 0},
        {"record of another time", file, header(9, t + 1), header(5, t - 1, 0), 2, false, 0},
        // Without its fields a header or record vouches for nothing: a copy is kept.
        {"malformed header", file, netbuf::from_string("\x05"), {}, 2, false, 0},
        {"header without record fields", file, size_only(5), {}, 2, false, 0},
        {"record without its fields", file, header(9, t + 1), size_only(5), 2, false, 0},
    };
    for (auto& r : rows) {
        // Every target lies in the root folder and shares this record file, so a record from the
        // row before must not reach the next.
        std::filesystem::remove(records());
        if (!r.stored.empty()) ft_sync::write_record(r.target, r.stored);
        bool same = false;
        // Starts at 100 to show that the size is added and not assigned: an unchanged file of 5
        // bytes gives 105.
        uint64_t done = 100;
        EXPECT_EQ(ft_sync::check_sync_file_status(r.target, r.sent, same, done), r.status)
            << r.what;
        EXPECT_EQ(same, r.same_kind_and_size) << r.what;
        EXPECT_EQ(done, 100 + r.done_added) << r.what;
    }
}

TEST_F(SyncRecords, FolderRecordsAreWrittenOnceTheFolderIsLeft) {
    const std::string one = tree.mkdir("one"), two = tree.mkdir("two");
    const std::string file = tree.write("one/a", "12345");
    const int64_t t = mtime_of(file);
    const ft::at_path a = ft::place_of(file);
    {
        ft_sync::folder_records kept;
        EXPECT_EQ(kept.room_needed(4096), 0u);
        kept.add(a, header(5, t, 0));
        kept.add(ft::place_of(one + "/b"), header(2, 20));
        // Kept, not written: the kept record is what the file's status is checked against.
        EXPECT_FALSE(std::filesystem::exists(one + "/.file.sync.dat"));
        // Two short records in one folder still ask for the whole 4096 passed in, not the few
        // bytes they take.
        EXPECT_EQ(kept.room_needed(4096), 4096u);
        ASSERT_NE(kept.find(a), nullptr);
        EXPECT_EQ(kept.find(a)->to_string(), header(5, t, 0).to_string());
        // The file name "a" is kept, but for the other folder: a lookup must match both.
        EXPECT_EQ(kept.find(ft::place_of(two + "/a")), nullptr);
        bool same = false;
        uint64_t done = 0;
        // The fifth argument supplies the kept record. Without it, as in the next call, the record
        // is looked for on disk, where none has been written yet, and the same file counts as
        // changed here.
        EXPECT_EQ(ft_sync::check_sync_file_status(a, header(9, t + 1), same, done, kept.find(a)),
                  ft_sync::unchanged_here);
        EXPECT_EQ(ft_sync::check_sync_file_status(a, header(9, t + 1), same, done),
                  ft_sync::changed_here);

        // Into another folder: the first one's records go, in one file.
        kept.add(ft::place_of(two + "/c"), header(3, 30));
        // Adding for folder two is what wrote these; two's own record is still only in memory.
        const ft_sync::record_map first = ft_sync::read_sync_file(one + "/.file.sync.dat");
        ASSERT_EQ(first.size(), 2u);
        EXPECT_EQ(first.at("a").to_string(), header(5, t, 0).to_string());
        EXPECT_EQ(first.at("b").to_string(), header(2, 20).to_string());
        EXPECT_FALSE(std::filesystem::exists(two + "/.file.sync.dat"));
        // And back: the folder's earlier records stay beside the new one.
        kept.add(ft::place_of(one + "/d"), header(4, 40));
        EXPECT_EQ(ft_sync::read_sync_file(two + "/.file.sync.dat").size(), 1u);
    } // the end writes what is kept
    // a and b from the first visit, d from the second: the later write merges with the file on
    // disk.
    EXPECT_EQ(ft_sync::read_sync_file(one + "/.file.sync.dat").size(), 3u);
}

TEST_F(SyncRecords, StaleTemporariesGoFromTheFolderResolvedNotFromItsPath) {
    const pid_t child = ::fork();
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    // Until it is waited for, an ended child still occupies its process id and would pass for a
    // running one.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child); // its id is now no process's
    // The name carries the id of the process that made it, for instance
    // "..file.sync.dat.4242-1.tmp" for process 4242. That id decides whether a temporary is stale.
    const std::string stale =
        std::string(".") + ft_sync::record_file_name + "." + std::to_string(child) + "-1.tmp";
    const std::string running =
        std::string(".") + ft_sync::record_file_name + "." + std::to_string(::getpid()) + "-1.tmp";
    tree.mkdir("dest");
    tree.mkdir("elsewhere");
    tree.write("dest/" + stale, "left by a dead receiver");
    tree.write("dest/" + running, "this process's own");
    tree.write("elsewhere/" + stale, "not the destination's");
    // Must come before the rename: the place found here has to keep meaning the original folder,
    // now called "moved".
    const ft::at_path target = ft::place_of(tree.path("dest/file"));
    // After the folder was resolved, its path is made to lead elsewhere.
    ASSERT_EQ(::rename(tree.path("dest").c_str(), tree.path("moved").c_str()), 0);
    // "dest" now leads to a folder holding a temporary of the same stale name, so a removal that
    // went by path would delete that one instead.
    ASSERT_EQ(::symlink(tree.path("elsewhere").c_str(), tree.path("dest").c_str()), 0);
    ft_sync::remove_stale_temps(target);
    EXPECT_FALSE(std::filesystem::exists(tree.path("moved/" + stale)));
    EXPECT_TRUE(std::filesystem::exists(tree.path("moved/" + running)));
    EXPECT_EQ(slurp(tree.path("elsewhere/" + stale)), "not the destination's");
}

TEST_F(SyncRecords, RecordPathIsTheTargetsFolder) {
    EXPECT_EQ(ft_sync::sync_file_path("/a/b/c.txt"), "/a/b/.file.sync.dat");
    // Asking again gives the same answer, and the next call, for another folder, must not return
    // the one before.
    EXPECT_EQ(ft_sync::sync_file_path("/a/b/c.txt"), "/a/b/.file.sync.dat");
    EXPECT_EQ(ft_sync::sync_file_path("/a/d/e"), "/a/d/.file.sync.dat");
}

} // namespace
