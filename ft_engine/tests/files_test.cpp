/*
 * Checks who may hold a path open at the same time, and what opening, writing and removing do when
 * it is held. Handles within this process meet in file_registry, a single instance that counts
 * readers and marks a writer; other processes are kept out by a POSIX write lock, and the two
 * refusals carry different error texts. other_holder plays the other process: its constructor
 * returns after the child has answered or ended, so a test can go on at once, and it skips if
 * Python did not start. The remaining tests cover paths that are not plain files, the order of
 * reads and writes, and opening without a stream.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/base/exception.h"
#include "foundation/flag/testing/scoped_flag.h"
#include "foundation/io/netbuf.h"
#include "foundation/testing/fs_test_util.h"
#include "ft_engine/files/file.h"

namespace {

using ft::file;
using ft::file_registry;
using tarq_test::temp_tree;

constexpr const char* raising_open =
    "2021-07-05 PELMORA-5805 show repeate file create file on remote";

// Reads past ft::file, so the registry does not count it. POSIX drops a process's locks on a file
// when any of its descriptors for that file closes, so a call made while a handle is open ends
// that handle's lock towards other processes; check such a lock first.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Another process holding a POSIX write lock on a file: Python's lockf.
class other_holder {
  public:
    explicit other_holder(const std::string& path) {
        int to_child[2], from_child[2];
        // Close-on-exec keeps the parent's pipe ends out of Python; dup2 clears the flag on
        // descriptors 0 and 1. If the child kept the write end of its own stdin, its final read
        // would never see the end and the destructor would wait forever.
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            // Mode 'a' opens the file without emptying it, and LOCK_NB turns a held lock into an
            // answer instead of a wait. The last read keeps the process, and with it the lock,
            // alive until stdin closes.
            const char* script = "import fcntl, sys\n"
                                 "f = open(sys.argv[1], 'a')\n"
                                 "try:\n"
                                 "    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                                 "    print('locked', flush=True)\n"
                                 "except OSError:\n"
                                 "    print('refused', flush=True)\n"
                                 "sys.stdin.read()\n";
            ::execlp("python3", "python3", "-c", script, path.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        stdin_ = to_child[1];
        // One line; print may hand it over in more than one write.
        char c = 0;
        // The loop also ends at end of file, which can arrive because the parent has closed its
        // copy of the write end. If python3 cannot be run, the child exits with 127 and answer_
        // stays empty.
        while (::read(from_child[0], &c, 1) == 1) {
            answer_.push_back(c);
            if (c == '\n') break;
        }
        ::close(from_child[0]);
    }
    // Closing stdin lets the script finish, which releases its lock. It has to come before
    // waitpid, or parent and child would wait for each other.
    ~other_holder() {
        ::close(stdin_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool locked() const { return answer_ == "locked\n"; }
    bool refused() const { return answer_ == "refused\n"; }
    // False means that neither answer came, so the lock was not tried or its outcome is unknown.
    bool started() const { return locked() || refused(); }
    const std::string& answer() const { return answer_; }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::string answer_;
};

// Errors are discarded, so a machine without lslocks gives an empty string and the searches in it
// fail.
std::string lslocks_of(pid_t pid) {
    const std::string command =
        "lslocks -n -o TYPE,MODE,PATH -p " + std::to_string(pid) + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, p))
            out += buffer;
        ::pclose(p);
    }
    return out;
}

TEST(FileRegistry, HoldersOfOnePath) {
    temp_tree t;
    const std::string path = t.write("f", "content");
    file_registry& r = file_registry::instance();
    std::string error;
    file reader1, reader2, writer;
    ASSERT_TRUE(reader1.open(path, ft::file_read, &error)) << error;
    ASSERT_TRUE(reader2.open(path, ft::file_read, &error)) << error;
    EXPECT_EQ(r.read_count(path), 2u);
    EXPECT_FALSE(writer.open(path, ft::file_write, &error));
    EXPECT_EQ(error, "File is locked");
    EXPECT_EQ(read_all(path), "content"); // a refused writer touches nothing
    reader1.close();
    EXPECT_EQ(r.read_count(path), 1u);
    // One reader is enough to refuse a writer; the count has to fall to 0 first.
    EXPECT_FALSE(writer.open(path, ft::file_append, &error));
    reader2.close();
    EXPECT_EQ(r.read_count(path), 0u);
    ASSERT_TRUE(writer.open(path, ft::file_append, &error)) << error;
    EXPECT_TRUE(r.held_for_writing(path));
    EXPECT_FALSE(reader1.open(path, ft::file_read, &error));
    EXPECT_EQ(error, "File is locked");
    // Reopening a handle releases what it held first.
    ASSERT_TRUE(writer.open(path, ft::file_read, &error));
    // The handle went from writer to reader on the same path. Its own write hold did not stand in
    // the way, and the registry now counts it once, as a reader.
    EXPECT_FALSE(r.held_for_writing(path));
    EXPECT_EQ(r.read_count(path), 1u);
    writer.close();
    EXPECT_EQ(r.read_count(path), 0u);
}

TEST(FileRegistry, WithoutTheFlagTwoWritersBothOpen) {
    flag::testing::scoped_flag off("2021-07-29 PELMORA-5824 lock opened files on linux", false);
    temp_tree t;
    const std::string path = t.write("f", "x");
    file a, b;
    EXPECT_TRUE(a.open(path, ft::file_write));
    EXPECT_TRUE(b.open(path, ft::file_write));
    // With the flag off the registry keeps no record of a writer, even while two are open.
    EXPECT_FALSE(file_registry::instance().held_for_writing(path));
}

TEST(FileLock, AnotherProcessSeesTheLockAndLslocksShowsIt) {
    temp_tree t;
    const std::string path = t.write("part.file_part", "");
    file f;
    ASSERT_TRUE(f.open(path, ft::file_append));
    other_holder other(path);
    if (!other.started()) GTEST_SKIP() << "no Python: " << other.answer();
    EXPECT_TRUE(other.refused());
    // POSIX locks belong to the process, not to the handle, so the lock is looked up under this
    // process's own id.
    const std::string locks = lslocks_of(::getpid());
    EXPECT_NE(locks.find("POSIX"), std::string::npos) << locks;
    EXPECT_NE(locks.find("WRITE"), std::string::npos) << locks;
    EXPECT_NE(locks.find(path), std::string::npos) << locks;
}

TEST(FileLock, HeldElsewhereRefusesAndKeepsTheContent) {
    temp_tree t;
    const std::string path = t.write("f", "keep");
    other_holder other(path);
    if (!other.started()) GTEST_SKIP() << "no Python: " << other.answer();
    ASSERT_TRUE(other.locked());
    // Reading is refused as well, since the child's lock is exclusive. A refusal must also leave
    // nothing in the registry: a leftover entry could make the next round fail with "File is
    // locked" instead.
    for (uint32_t mode : {ft::file_read, ft::file_write, ft::file_append}) {
        file f;
        std::string error;
        EXPECT_FALSE(f.open(path, mode, &error)) << mode;
        EXPECT_EQ(error, "File cannot be locked") << mode;
        EXPECT_FALSE(f.is_open());
        EXPECT_EQ(file_registry::instance().read_count(path), 0u);
        EXPECT_FALSE(file_registry::instance().held_for_writing(path));
    }
    EXPECT_EQ(read_all(path), "keep"); // emptied only by a holder of the lock
    EXPECT_THROW(file::remove_if_unlocked(path), tarq::exception);
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(FileOpen, RefusesWhatIsNotAPlainFile) {
    temp_tree t;
    const std::string target = t.write("target", "secret");
    const std::string link = t.path("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // A plain blocking open of a FIFO waits for the other end, and nobody opens it here, so the
    // refusal has to come without waiting.
    const std::string fifo = t.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    t.mkdir("dir");
    struct case_t {
        std::string path;
        uint32_t mode;
    };
    // The links point to an existing file, which a followed link would empty in write mode.
    // file_create_new also refuses target itself, a plain file, because it already exists.
    const std::vector<case_t> cases = {
        {link, ft::file_read},          {link, ft::file_write},
        {link, ft::file_append},        {link, ft::file_create_new},
        {fifo, ft::file_write},         {fifo, ft::file_read},
        {t.path("dir"), ft::file_read}, {target, ft::file_create_new},
        {fifo, ft::file_create_new},    {t.path("dir"), ft::file_create_new},
    };
    for (const auto& c : cases) {
        file f;
        std::string error;
        EXPECT_FALSE(f.open(c.path, c.mode, &error)) << c.path << " " << c.mode;
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(file_registry::instance().held_for_writing(c.path));
    }
    EXPECT_EQ(read_all(target), "secret");
}

TEST(FileOpen, WriteReadSeekAndFinish) {
    temp_tree t;
    const std::string path = t.path("new");
    file w;
    ASSERT_TRUE(w.open(path, ft::file_create_new));
    // The descriptor handed out must be a blocking one.
    EXPECT_EQ(::fcntl(w.descriptor(), F_GETFL) & O_NONBLOCK, 0);
    netbuf data = netbuf::from_string("hello ");
    data.append(netbuf::from_string("world"));
    w.write(data);
    EXPECT_EQ(w.size(), 11u);
    std::string error;
    EXPECT_TRUE(w.finish(&error)) << error;
    EXPECT_FALSE(w.is_open());

    file r;
    ASSERT_TRUE(r.open(path, ft::file_read));
    // Offset 6 is the "w" of "world". Three bytes bring the position to 9, two remain, and then a
    // read returns 0 for the end; the pieces gather in out.
    r.seek(6);
    netbuf out;
    EXPECT_EQ(r.read(out, 3), 3u);
    EXPECT_EQ(r.position(), 9u);
    EXPECT_EQ(r.read(out), 2u);
    EXPECT_EQ(r.read(out), 0u);
    EXPECT_EQ(out.to_string(), "world");
    r.seek(0);
    netbuf big;
    EXPECT_EQ(r.read(big), 11u);

    const std::string large = t.write("large", std::string(70000, 'l'));
    file l;
    ASSERT_TRUE(l.open(large, ft::file_read));
    // big already holds 11 bytes from the read before, so the result counts this call's bytes and
    // not the buffer's size.
    EXPECT_EQ(l.read(big), 65536u); // n = 0 reads at most 64 KiB

    file again;
    EXPECT_FALSE(again.open(path, ft::file_write)); // r still reads it
    r.close();
    EXPECT_TRUE(again.open(path, ft::file_write));
    EXPECT_EQ(again.size(), 0u);
}

TEST(FileOpen, QuietFormWithoutTheFlagNeverDropsData) {
    flag::testing::scoped_flag quiet(raising_open, false);
    temp_tree t;
    file f;
    // The folder does not exist, yet open reports success and leaves the handle without a stream.
    // Size and read then give 0, while write throws and finish returns false, so the caller learns
    // that the data was not stored.
    ASSERT_TRUE(f.open(t.path("missing/x"), ft::file_write));
    EXPECT_FALSE(f.has_stream());
    EXPECT_EQ(f.size(), 0u);
    netbuf out;
    EXPECT_EQ(f.read(out), 0u);
    EXPECT_THROW(f.write(netbuf::from_string("x")), tarq::exception);
    EXPECT_FALSE(f.finish());
}

TEST(FileOpen, RemoveIfUnlocked) {
    temp_tree t;
    const std::string path = t.write("f", "x");
    {
        // The block's end destroys the reader and so releases its hold without a call to close;
        // the removal after the block depends on that.
        file reader;
        ASSERT_TRUE(reader.open(path, ft::file_read));
        try {
            file::remove_if_unlocked(path);
            ADD_FAILURE();
        } catch (const tarq::exception& e) {
            EXPECT_STREQ(e.what(), "file locked");
        }
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    file::remove_if_unlocked(path);
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
