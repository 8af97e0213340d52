#include "app/core/app_context.hpp"

#include "core/sender/encoder_choice.hpp"

namespace tovimar::app {

AppContext::AppContext(AppFolders folders_in, std::shared_ptr<ShellPort> shell_in)
    : folders(std::move(folders_in)), log(folders.logs), shell(std::move(shell_in)) {
    engine.probe_encoders = [] { return tovimar::probe_encoders(); };
}

AppHandle make_app_context(AppFolders folders, std::shared_ptr<ShellPort> shell) {
    return std::make_shared<AppContext>(std::move(folders), std::move(shell));
}

void log_line(AppContext& app, std::string_view message) {
    app.log.line(message);
}

}  // namespace tovimar::app
