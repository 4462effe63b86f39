// The one message box of the shell: the commands' dialogs, the page's
// shell.message_box and the start-up failure all go through it.
//
// Main thread only. The box is not modal and has no parent; the call returns
// at once and `on_answer` runs later on the main thread, exactly once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorlix::shell {

enum class MessageKind { Info, Warning, Error, Question };

// `on_answer` gets the label of the button pressed, or none when the box was
// closed another way (its window's close control, Escape). No `buttons`: one
// acknowledgement button, whose press also answers none.
void show_message_box(const std::string& title, const std::string& message, MessageKind kind,
                      const std::vector<std::string>& buttons,
                      std::move_only_function<void(std::optional<std::string>)> on_answer);

}  // namespace vorlix::shell
