/*
 * Moves the content of the receive folders on a detached thread and delivers the outcome through a
 * future. One mover serves all sources in turn, so its failures, new names and declined flag build
 * up across them and are read only after the last.
 */
#include "ft_engine/recv/move_into_place.h"

#include "foundation/base/exception.h"
#include "foundation/log/log.h"
#include "foundation/task/thread.h"
#include "ft_engine/engine_host.h"

namespace ft_impl {

namespace {

class move_thread final : public tarq::thread {
  public:
    move_thread(ft_misc::mover mover, std::vector<ft::at_path> sources, ft::at_path target,
                tarq::fut<move_outcome> result)
        : tarq::thread(true, "", 0), mover_(std::move(mover)), sources_(std::move(sources)),
          target_(std::move(target)), result_(std::move(result)) {}

  private:
    void run() override {
        move_outcome out;
        try {
            // Each source is moved whatever happened to the one before.
            bool all_placed = true;
            for (const auto& source : sources_) {
                std::string first;
                // The entry name is noted even when the move reports failure, so moved can be
                // filled while all_placed is false.
                if (!ft_misc::move_directory(mover_, source, target_, first)) all_placed = false;
                if (!first.empty()) out.moved.push_back(first);
            }
            out.all_placed = all_placed;
            out.cancelled = mover_.declined;
            // Joined with a break between texts: "a" and "b" become "a</br>b".
            for (const auto& failure : mover_.failures)
                out.error += (out.error.empty() ? "" : "</br>") + failure;
            for (const auto& [planned, saved] : mover_.renamed)
                out.saved.push_back(saved);
        } catch (const tarq::exception& e) {
            // If a move throws, all_placed is still false, and entries noted before it stay in
            // moved.
            out.error = e.what();
        } catch (...) {
            out.error = "move failed";
        }
        // Both handlers fall through to this line, so whoever waits on the future gets an outcome
        // after an exception too.
        result_.set_value(std::move(out));
    }

    ft_misc::mover mover_;
    std::vector<ft::at_path> sources_;
    ft::at_path target_;
    tarq::fut<move_outcome> result_;
};

} // namespace

tarq::fut<move_outcome>
start_move_into_place(ft_misc::mover mover, std::vector<ft::at_path> sources, ft::at_path target) {
    tarq::fut<move_outcome> result;
    (new move_thread(std::move(mover), std::move(sources), std::move(target), result))->detach();
    return result;
}

} // namespace ft_impl
