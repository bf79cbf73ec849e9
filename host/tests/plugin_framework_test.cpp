/*
 * Runs the plug-in framework's classes directly against the host's state tree and translator,
 * without loading the plug-in library. A proxy is given a node and then subscribes to names; a
 * call on the tree by name and path ends in the proxy's handle, and the reply or an error text
 * travels back. The remaining cases cover broadcasts, a presence value driven by a shared counter,
 * and translated text with arguments filled in.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/abi/plugin.h"
#include "foundation/base/exception.h"
#include "host/stand_in_host.h"

namespace {

using zarnjson::element;

// Builds a string element: make_string gives a reference to the text inside, which is then
// assigned.
element text(const std::string& s) {
    element e;
    e.make_string() = s;
    return e;
}

// Replies with the name and value it was given, except for two names that throw: "fail" the
// framework's own exception type, "crash" a foreign one.
class echo_proxy final : public plugin::state_callback_proxy {
  public:
    echo_proxy() : plugin::state_callback_proxy(nullptr, nullptr) {}
    element handle(const std::string& name, const element& value) override {
        if (name == "fail") throw tarq::exception("it failed");
        if (name == "crash") throw std::runtime_error("not ours");
        element reply;
        reply.make_object()["name"] = text(name);
        // The second make_object keeps the member set just before; the expected reply holds both
        // name and value.
        reply.make_object()["value"] = value;
        return reply;
    }
};

class ProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        proxy_ = tarq::refc_obj<echo_proxy>(new echo_proxy);
        tarq_abi::ref<plugin_abi::host_state_node> root =
            tarq_abi::ref<plugin_abi::host_state_node>::adopt(tree_.node(""));
        proxy_->set_node(root.get());
        for (const char* n : {"ask", "fail", "crash"})
            proxy_->subscribe(n);
    }
    // Subscriptions are dropped while the tree still exists.
    void TearDown() override { proxy_->unsubscribe_all(); }

    // Declared before the proxy, so it is destroyed after it.
    host::state_tree tree_;
    tarq::refc_obj<echo_proxy> proxy_;
};

// The want column is the JSON reply where ok is true and the error text otherwise. The framework
// exception's message comes through unchanged, while "not ours" is replaced by ":".
TEST_F(ProxyTest, RepliesAndErrorTexts) {
    struct {
        const char* name;
        bool ok;
        std::string want;
    } rows[] = {
        {"ask", true, "{\"name\":\"ask\",\"value\":\"v\"}"},
        {"fail", false, "it failed"},
        {"crash", false, ":"}, // any other failure becomes the default exception
    };
    for (const auto& r : rows) {
        element out;
        std::string error;
        EXPECT_EQ(tree_.call_state_callback(r.name, text("v"), out, error), r.ok) << r.name;
        EXPECT_EQ(r.ok ? out.to_string() : error, r.want) << r.name;
    }
}

// Registrations are kept per node: "ask" exists on the root and on run.id_2, and leaving out the
// path means the root. "fail" is subscribed on the root only, and the lookup on run.id_2 does not
// fall back to it.
TEST_F(ProxyTest, OneNameOnTwoNodesReachesEachOwner) {
    tarq::refc_obj<echo_proxy> other(new echo_proxy);
    tarq_abi::ref<plugin_abi::host_state_node> run =
        tarq_abi::ref<plugin_abi::host_state_node>::adopt(tree_.node("run.id_2"));
    other->set_node(run.get());
    other->subscribe("ask");
    EXPECT_TRUE(tree_.has_state_callback("ask", "run.id_2"));
    EXPECT_FALSE(tree_.has_state_callback("fail", "run.id_2"));
    element out;
    std::string error;
    EXPECT_TRUE(tree_.call_state_callback("ask", text("w"), out, error, "run.id_2")) << error;
    EXPECT_EQ(out.to_string(), "{\"name\":\"ask\",\"value\":\"w\"}");
    // TearDown covers only the fixture's proxy, so this one has to unsubscribe itself.
    other->unsubscribe_all();
    EXPECT_FALSE(tree_.has_state_callback("ask", "run.id_2"));
    EXPECT_TRUE(tree_.has_state_callback("ask")) << "the root's registration stays";
}

// A value whose kind this system does not know.
uint32_t kind_eight(const void*) {
    return 8;
}

// Clone returns the same object and release does nothing, because the reply lives on the test's
// stack. Whatever is reported through a clone therefore lands in the object the test inspects.
struct capture_reply {
    std::string error;
    bool value = false;
    static void* clone(void* c) { return c; }
    static void release(void*) {}
    static void on_value(void* c, const tarq_abi::abi_element_ops*, const void*) {
        static_cast<capture_reply*>(c)->value = true;
    }
    static void on_error(void* c, const char* t) { static_cast<capture_reply*>(c)->error = t; }
};

TEST_F(ProxyTest, UnknownValueKindIsAnsweredAtOnce) {
    // A copy of the real table with only the kind function replaced. That function ignores its
    // argument, so the address of a plain int can pose as the value.
    tarq_abi::abi_element_ops ops = *tarq_abi::element_ops();
    ops.kind = kind_eight;
    const tarq_abi::abi_reply_ops reply_ops{1,
                                            -1,
                                            capture_reply::clone,
                                            capture_reply::release,
                                            capture_reply::on_value,
                                            capture_reply::on_error};
    capture_reply reply;
    const std::string name = "ask";
    int dummy = 0;
    // The call itself returns 0; the failure is reported through on_error alone.
    EXPECT_EQ(proxy_->call(tarq_abi::string_ops(), &name, &ops, &dummy, {&reply_ops, &reply}), 0);
    EXPECT_FALSE(reply.value);
    EXPECT_EQ(reply.error, ":Error in 'make'");

    // Our value writer, called by the host, throws nothing back.
    element target = text("old");
    EXPECT_NO_THROW(tarq_abi::element_writer_ops()->set(&target, &ops, &dummy));
    // The earlier text "old" does not survive the failed write; the target ends as null.
    EXPECT_EQ(target.kind(), zarnjson::kind_null);
}

// A refused broadcast still reaches the host and is recorded, hence two entries although the
// second call throws.
TEST_F(ProxyTest, BroadcastRefusedByHostThrows) {
    proxy_->state_callback_broadcast("ask", "hello");
    tree_.set_broadcast_result(1);
    EXPECT_THROW(proxy_->state_callback_broadcast("ask", "again"), tarq::exception);
    ASSERT_EQ(tree_.broadcasts().size(), 2u);
    EXPECT_EQ(tree_.broadcasts()[0].second, "hello");
}

TEST(PluginState, SharedCounterShowsPresence) {
    host::state_tree tree;
    tarq_abi::ref<plugin_abi::host_state_node> root =
        tarq_abi::ref<plugin_abi::host_state_node>::adopt(tree.node(""));
    // Declared before the two states that point to it, so it outlives them.
    std::atomic<uint32_t> counter{0};
    plugin::state a(&counter), b(&counter);
    auto value = [&] { return tree.get_text("sessions.x", "unset"); };
    // An empty path is refused and leaves the state unattached, so the next attach succeeds.
    EXPECT_FALSE(a.attach(root.get(), ""));
    EXPECT_TRUE(a.attach(root.get(), "sessions.x"));
    EXPECT_FALSE(a.attach(root.get(), "sessions.y")); // already attached
    EXPECT_EQ(value(), "1");
    EXPECT_TRUE(b.attach(root.get(), "sessions.x"));
    a.detach();
    // One of the two sharers is still attached, so the node keeps "1"; it drops to "0" only when b
    // detaches as well.
    EXPECT_EQ(value(), "1");
    b.detach();
    EXPECT_EQ(value(), "0");
}

TEST(TrContext, TranslatesAndSubstitutes) {
    host::stand_in_host h;
    // The host is set before get_translator is called, and cleared at the end because h is local
    // to this test.
    plugin::set_host(&h);
    h.set_translation("desktop", "[]Hello %user%", "[]Hallo %user%, %user%!");
    plugin::tr_context tr(plugin::get_translator(), "desktop");
    tr.args().make_object()["%user%"] = text("Ann");
    // The source text selects the translation, and then both %user% places in it are filled:
    // "[]Hallo %user%, %user%!" gives "[]Hallo Ann, Ann!". Text with no translation comes back as
    // it was.
    EXPECT_EQ(tr.add("greeting", "[]Hello %user%"), "[]Hallo Ann, Ann!");
    EXPECT_EQ(tr.add("plain", "[]Bye"), "[]Bye");
    const auto& m = *tr.args().object_members();
    // The arguments also gain the untranslated source text, under the key plus a suffix: _tr1 for
    // the text with a placeholder and a translation, _tr for the one with neither.
    EXPECT_EQ(m.at("greeting_tr1").string_or_empty(), "[]Hello %user%");
    EXPECT_EQ(m.at("plain_tr").string_or_empty(), "[]Bye");
    EXPECT_EQ(m.at("ctx").string_or_empty(), "desktop");
    plugin::set_host(nullptr);
}

} // namespace
