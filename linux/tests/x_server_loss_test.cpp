// The X server goes away under the drivers (a crash, a log-out): the process
// lives on, the capture driver's next grab ends its stream with an error and
// the clipboard driver stops reading the dead connection.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include "codec/common/clipboard_driver.h"
#include "foundation/base/exception.h"
#include "linux/linux_x11_driver.h"
#include "linux/platform.h"
#include "linux/testing/xvfb_server.h"

TEST(x_server_loss_test, DriversOutliveTheirServer) {
    vask_linux_test::xvfb_server server("320x200x24");
    ASSERT_TRUE(server.started());
    vask_linux_test::display_env env(server.display());
    vask_linux::install_drivers();
    auto driver = tarq::make_refc<vask_linux::linux_x11_driver>(tarq::inline_executor());
    driver->grab(0, {});
    auto clipboard = vask::alloc_clipboard_driver();
    ASSERT_TRUE(clipboard);
    clipboard->set_text("before");

    kill(server.pid(), SIGKILL);
    waitpid(server.pid(), nullptr, 0);

    // The first calls after the loss meet the I/O error; none of them ends the process.
    std::string message;
    for (int i = 0; i < 3 && message.empty(); ++i) {
        try {
            driver->grab(0, {});
        } catch (const tarq::exception& e) {
            message = e.what();
        }
    }
    EXPECT_EQ(message, "X server connection lost");
    try {
        clipboard->set_text("after");
        std::string text;
        clipboard->get(text);
    } catch (const tarq::exception&) {
    }
    driver.reset();
    clipboard.reset();
    SUCCEED() << "still running";
}
