/*
 * Checks the exact texts of tarq::exception and the errno helpers. Builders produce the message
 * directly, while stream() collects text that is folded in when the object is copied. The expected
 * system texts come from strerror, so they follow the C library in use.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "foundation/base/exception.h"

namespace {

TEST(Exception, BuilderTexts) {
    const std::string enoent = std::strerror(ENOENT);
    // A default exception already holds ":" and the builders put their text after it, whereas a
    // plain string is kept without the colon. An empty caller name drops the whole "(called in
    // ...)" part, and a path goes in brackets before the error number.
    struct row {
        tarq::exception e;
        std::string want;
    } rows[] = {
        {tarq::exception(), ":"},
        {tarq::exception("plain"), "plain"},
        {tarq::exception::error_in("lock"), ":Error in 'lock'"},
        {tarq::exception::error_from("inflate", "read", "-3"),
         ":Error from 'inflate' (called in 'read'): -3"},
        {tarq::exception::error_from_errno("rename", "move_file", ENOENT),
         ":Error from 'rename' (called in 'move_file'): 2, " + enoent},
        {tarq::exception::error_from_errno("rename", "", ENOENT),
         ":Error from 'rename': 2, " + enoent},
        {tarq::exception::error_from_errno_path("open", "read_file", "/x/y", ENOENT),
         ":Error from 'open' (called in 'read_file'): [/x/y] 2, " + enoent},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.e.what(), r.want);
        EXPECT_EQ(r.e.message(), r.want);
    }
}

TEST(Exception, ErrnoFormReadsErrno) {
    errno = EACCES;
    auto e = tarq::exception::error_from_errno("open", "x");
    EXPECT_EQ(e.message(),
              ":Error from 'open' (called in 'x'): 13, " + std::string(std::strerror(EACCES)));
}

TEST(Exception, CopyFoldsPendingStreamIntoBoth) {
    tarq::exception src;
    src.stream() << "Error in '" << 42 << "'";
    tarq::exception copy(src);
    EXPECT_EQ(copy.message(), ":Error in '42'");
    // The source is const-like to a copy, yet it must show the streamed text as well: copying
    // folds it into both objects.
    EXPECT_EQ(src.message(), ":Error in '42'");
    tarq::exception moved(std::move(copy));
    EXPECT_STREQ(moved.what(), ":Error in '42'");
}

TEST(Exception, ErrnoTextMatchesStrerror) {
    // 0 and 9999 cover the ends where there is no real error: success and a number unknown to the
    // system.
    for (int err : {0, EPERM, ENOENT, EINTR, EAGAIN, ENOMEM, EINVAL, ENOSPC, ETIMEDOUT, 9999}) {
        const std::string want = std::strerror(err); // copied: strerror may reuse its buffer
        EXPECT_EQ(tarq::errno_text(err), want) << err;
    }
    errno = EEXIST;
    EXPECT_EQ(tarq::errno_text(), std::strerror(EEXIST));
}

TEST(Exception, NullReferenceRaisesPlainIntOne) {
    try {
        tarq::raise_null_reference();
        FAIL();
    } catch (int v) {
        EXPECT_EQ(v, 1);
    }
}

} // namespace
