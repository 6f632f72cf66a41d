#pragma once
// Message boxes. The headless form never fails: it logs each box and keeps a
// record that tests can read; a confirmation gets the default answer. Where
// someone watches a terminal, each box is also shown there whole.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tavro::platform {

struct Box {
  enum Kind { Error, Info, Confirm, Ask } kind;
  std::string title, text;
};

// A box with a choice of buttons, as the installer and uninstaller put their questions.
enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel };
enum class Button { Ok, Cancel, Yes, No };
enum class Icon { None, Info, Warning, Error, Question };

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void showError(const std::string& title, const std::string& text) = 0;      // does not block
  virtual void showErrorWait(const std::string& title, const std::string& text) = 0;  // blocks until closed
  virtual void showInfo(const std::string& title, const std::string& text) = 0;       // does not block
  virtual bool confirm(const std::string& title, const std::string& text) = 0;        // blocks
  // Blocks the calling thread only; def is the button Enter presses (and the headless answer).
  virtual Button ask(const std::string& title, const std::string& text, Buttons buttons, Icon icon,
                     Button def) = 0;
};

class HeadlessDialogs final : public Dialogs {
 public:
  using Sink = std::function<void(const std::string&)>;
  // sink gets one log line per box; terminal, when given, the box as a block of
  // text: its title, its text line by line, and an empty line.
  explicit HeadlessDialogs(Sink sink = nullptr, bool confirmAnswer = false, Sink terminal = nullptr)
      : sink_(std::move(sink)), terminal_(std::move(terminal)), yes_(confirmAnswer) {}
  void showError(const std::string& title, const std::string& text) override { add(Box::Error, title, text); }
  void showErrorWait(const std::string& title, const std::string& text) override { add(Box::Error, title, text); }
  void showInfo(const std::string& title, const std::string& text) override { add(Box::Info, title, text); }
  bool confirm(const std::string& title, const std::string& text) override {
    add(Box::Confirm, title, text);
    return yes_;
  }
  Button ask(const std::string& title, const std::string& text, Buttons, Icon, Button def) override {
    add(Box::Ask, title, text);
    return def;
  }
  std::vector<Box> boxes() const {
    std::lock_guard l(mu_);
    return boxes_;
  }

 private:
  void add(Box::Kind k, const std::string& title, const std::string& text) {
    {
      std::lock_guard l(mu_);
      boxes_.push_back({k, title, text});
    }
    if (sink_) {
      std::string flat = text;  // one log line per box
      for (size_t p = 0; (p = flat.find('\n', p)) != std::string::npos;) flat.replace(p, 1, " | ");
      sink_("box: " + title + ": " + flat);
    }
    if (terminal_) {
      std::string block = "\n" + title + "\n" + text;
      if (block.back() != '\n') block += '\n';
      terminal_(block + "\n");
    }
  }
  Sink sink_, terminal_;
  bool yes_;
  mutable std::mutex mu_;
  std::vector<Box> boxes_;
};

}  // namespace tavro::platform
