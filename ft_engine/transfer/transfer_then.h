// transfer_impl::then: the continuation form in which the engine awaits host
// dialogs and other futures without blocking the transfer's executor.
#pragma once

#include "foundation/task/task.h"
#include "ft_engine/transfer/transfer_impl.h"

namespace ft_impl {

void log_step_failure(const transfer_impl& t, const char* what);

template <class T, class F> void transfer_impl::then(const tarq::fut<T>& f, F fn) {
    waiting_dialogs_.fetch_add(1);
    tarq::refc_obj<transfer_impl> self(this);
    tarq::start_xtask(executor(), f, [self, fn = std::move(fn)](tarq::fut<T> r) mutable {
        self->waiting_dialogs_.fetch_sub(1);
        self->note_progress();
        try {
            fn(r);
        } catch (const tarq::exception& e) {
            log_step_failure(*self.get(), e.what());
        } catch (...) {
            log_step_failure(*self.get(), "continuation failed");
        }
    });
}

} // namespace ft_impl
