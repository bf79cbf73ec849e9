/*
 * Routes a file-system command by its name to the function that carries it out, as a task on the
 * handler's serial executor that waits for the permission. The answer is passed along as a plain
 * value, so a denied command still runs and forms its own reply.
 */
#include "ft_session/file_manager/commands.h"

#include "foundation/json/zarnjson.h"
#include "foundation/task/sequence_checker.h"
#include "foundation/task/task.h"
#include "ft_session/common/v4_impl.h"
#include "ft_session/file_manager/file_command.h"
#include "ft_session/file_manager/incoming_requests.h"
#include "ft_session/file_manager/list_directory.h"

namespace ft_file {

bool is_file_system_command(const std::string& name) {
    for (const char* known :
         {"send_dest", "list", "mv", "mkdir", "rm", "desktop_directory", "drop_location"})
        if (name == known) return true;
    return false;
}

tarq::fut<zarnjson::element> run_command(const handler_ref& handler, const std::string& name,
                                         const zarnjson::element& argument,
                                         const tarq::fut<bool>& permitted, bool from_peer) {
    // The lambda holds copies of the handler reference, name and argument because it can run after
    // run_command has returned.
    return tarq::start_task(
        handler->executor(),
        [handler, name, argument, from_peer](bool allowed) {
            TARQ_CHECK_ON(handler->executor());
            auto& service = handler->service();
            if (name == "list") return list_directory(service, argument, allowed);
            if (name == "desktop_directory" || name == "drop_location")
                return answer_directory_query(service, name, argument, allowed);
            return file_command(service, name, argument, allowed, from_peer);
        },
        permitted);
}

} // namespace ft_file
