// The slot of every operation of the session-side boundary interfaces. A
// virtual table cannot be inspected at compile time, so the slots are read
// from the member pointers: under the Itanium C++ ABI a pointer to a virtual
// member holds 1 plus the slot's byte offset in the table.
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/abi/host_session_ifc.h"
#include "foundation/abi/host_socket_ifc.h"
#include "foundation/abi/plugin_abi.h"
#include "foundation/abi/session_plugin_ifc.h"
#include "foundation/abi/socket_sink.h"

namespace {

// Decodes member pointers into table positions and compares them with fixed numbers, so that a
// virtual function inserted, removed or moved in an interface fails a test. slot_of does the
// decoding and the tests below apply it to one group of interfaces each; no object is created and
// no interface method is called. A gap in the expected numbers is a slot not checked by name, but
// a shift inside it still moves the checked slots behind it.
template <class M> long slot_of(M member) {
    struct {
        uintptr_t ptr;
        ptrdiff_t adjust;
    } raw;
    // The copy needs a member pointer of exactly two words; a compiler with another layout stops
    // here at build time instead of giving wrong slots.
    static_assert(sizeof(member) == sizeof(raw));
    std::memcpy(&raw, &member, sizeof raw);
    // A nonzero adjustment means the member belongs to a base at another offset, whose slot would
    // count in a different table. No test expects -1, so such a member fails its check.
    if ((raw.ptr & 1) == 0 || raw.adjust != 0)
        return -1; // not virtual, or not in the primary table
    // With 8-byte pointers, slot 6 is held as 49: (49 - 1) / 8 = 6.
    return static_cast<long>((raw.ptr - 1) / sizeof(void*));
}

TEST(AbiSlots, SessionPlugin) {
    using S = plugin_abi::session_plugin_ifc;
    EXPECT_EQ(slot_of(&S::add_ref), 0);
    EXPECT_EQ(slot_of(&S::release), 1);
    EXPECT_EQ(slot_of(&S::version), 2);
    EXPECT_EQ(slot_of(&S::drop_host_session), 3);
    EXPECT_EQ(slot_of(&S::local_version), 4);
    EXPECT_EQ(slot_of(&S::set_remote_version), 5);
    EXPECT_EQ(slot_of(&S::create_socket), 6);
    EXPECT_EQ(slot_of(&plugin_abi::session_plugin_ifc_v2::reserved_7), 7);
    EXPECT_EQ(slot_of(&S::destroy), 8); // the destructor pair follows at 9 and 10
}

TEST(AbiSlots, SocketSink) {
    using S = plugin_abi::socket_sink;
    EXPECT_EQ(slot_of(&S::version), 2);
    EXPECT_EQ(slot_of(&S::close), 3);
    EXPECT_EQ(slot_of(&S::connected), 4);
    // A reserved entry still takes its slot: without it, receive and receive_forwarded would move
    // to 5 and 6.
    EXPECT_EQ(slot_of(&S::reserved_5), 5);
    EXPECT_EQ(slot_of(&S::receive), 6);
    EXPECT_EQ(slot_of(&S::receive_forwarded), 7);
}

TEST(AbiSlots, HostSessionSocketAndCallback) {
    using H = plugin_abi::host_session_ifc;
    EXPECT_EQ(slot_of(&H::number), 2);
    EXPECT_EQ(slot_of(&H::state_node), 3);
    EXPECT_EQ(slot_of(&H::session_callback), 4);
    EXPECT_EQ(slot_of(&H::hand_data), 5);
    // Slots 6 and 7 are not named here; losing one of them would show as side at 7.
    EXPECT_EQ(slot_of(&H::side), 8);
    EXPECT_EQ(slot_of(&H::is_operator), 9);
    EXPECT_EQ(slot_of(&H::forward), 11);
    EXPECT_EQ(slot_of(&H::create_image_frame), 12);
    EXPECT_EQ(slot_of(&H::notice), 14);
    EXPECT_EQ(slot_of(&H::activity), 15);
    EXPECT_EQ(slot_of(&H::directory), 16);
    EXPECT_EQ(slot_of(&H::restart_stopped), 18);
    EXPECT_EQ(slot_of(&H::connection_id), 20);
    EXPECT_EQ(slot_of(&H::session_text), 21);
    EXPECT_EQ(slot_of(&H::restart_agent), 22);
    EXPECT_EQ(slot_of(&H::daemon_package), 23);
    EXPECT_EQ(slot_of(&H::audit), 25);
    EXPECT_EQ(slot_of(&H::set_audit_level), 26);
    using N = plugin_abi::host_state_node;
    EXPECT_EQ(slot_of(&N::child), 3);
    EXPECT_EQ(slot_of(&N::set), 5);
    EXPECT_EQ(slot_of(&N::get), 6);
    EXPECT_EQ(slot_of(&N::watch), 9);
    EXPECT_EQ(slot_of(&N::register_state_callback), 12);
    EXPECT_EQ(slot_of(&N::sync), 13);
    EXPECT_EQ(slot_of(&N::get_text), 14);
    EXPECT_EQ(slot_of(&N::get_with_level), 16);
    EXPECT_EQ(slot_of(&N::set_with_option), 17);
    EXPECT_EQ(slot_of(&N::request), 19);
    using A = plugin_abi::audit_ifc;
    EXPECT_EQ(slot_of(&A::record), 2);
    EXPECT_EQ(slot_of(&A::detach), 3);
    EXPECT_EQ(slot_of(&A::level), 4);
    EXPECT_EQ(slot_of(&plugin_abi::host_socket_ifc::send), 3);
    EXPECT_EQ(slot_of(&plugin_abi::callback_ifc::call), 2);
}

// Most host_state_node slots here are also expected in the test above, so a deliberate change to
// that table has to be made in both.
TEST(AbiSlots, StateNodeAndHost) {
    using N = plugin_abi::host_state_node;
    EXPECT_EQ(slot_of(&N::child), 3);
    EXPECT_EQ(slot_of(&N::set), 5);
    EXPECT_EQ(slot_of(&N::get), 6);
    EXPECT_EQ(slot_of(&N::remove), 8);
    EXPECT_EQ(slot_of(&N::watch), 9);
    EXPECT_EQ(slot_of(&N::register_state_callback), 12);
    EXPECT_EQ(slot_of(&N::request), 19);
    using H = plugin_abi::host_ifc;
    EXPECT_EQ(slot_of(&H::register_callback), 9);
    EXPECT_EQ(slot_of(&H::invoke_callback), 10);
    EXPECT_EQ(slot_of(&H::register_counter), 11);
    EXPECT_EQ(slot_of(&plugin_abi::state_notify_ifc::notify), 2);
}

} // namespace
