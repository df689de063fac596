// The host program: the command line, start-up, the login prompts and the check report.
#pragma once

#include <string>

#include "common/core/error.h"
#include "host/app/config.h"

namespace veloran {

struct Cli {
    bool unattended = false;
    bool attended = false;
    bool saver = false;
    bool yes = false;
    bool check = false;
};

// Process entry: builds the runtime and runs the start-up and the session loop.
int main_entry(int argc, char** argv);

// Prints `text`, reads a console line (without echo when `hidden`) and trims it.
common::Result<std::string> prompt(const std::string& text, bool hidden = false);

// The check report; prints on standard output.
common::Status check_report();

// Applies the flags that are applied at every session start.
void apply_session_flags(HostConfig& cfg, const Cli& cli);
// Fills in missing login data from the environment or the console.
common::Status complete_login(HostConfig& cfg, const Cli& cli);

}  // namespace veloran
