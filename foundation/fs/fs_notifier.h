// tarq::fs_notifier_ex: watches directory trees with inotify on a thread of
// its own and tells a callback that something under a root changed (not
// what). Directories created or moved into a watched tree join the watch,
// removed ones leave it, and a root that cannot be watched yet is retried.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/base/refcount.h"

namespace tarq {

// Implemented by the notifier's user; every call comes on the watcher thread.
// A failure thrown from a call is logged and the watcher goes on.
class fs_notifier_cb : public virtual refc_obj_class {
  public:
    virtual void changed(const std::string& root) = 0;
    // The root's own watch was set up, or could not be.
    virtual void watch_established(const std::string& root);
    virtual void watch_failed(const std::string& root);
};

class inotify_fs_thread;

class fs_notifier_ex : public refc_obj_class {
  public:
    // timeout_ms bounds each wait of the thread (-1: none); after every wait
    // the roots not watched yet are tried again.
    fs_notifier_ex(const refc_obj<fs_notifier_cb>& callback, int32_t timeout_ms);
    // Returns once the thread has ended.
    ~fs_notifier_ex() override;

    // Watches root and its subdirectories down to depth levels (0: the root
    // only). Returns at once; the watches are set up on the thread.
    void add(const std::string& root, uint32_t depth);

  private:
    refc_obj<fs_notifier_cb> callback_;
    std::unique_ptr<inotify_fs_thread> thread_;
};

} // namespace tarq
