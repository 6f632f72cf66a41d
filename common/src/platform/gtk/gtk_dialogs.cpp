#include "tavro/platform/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro::platform {

struct GtkDialogs::Asked {
  std::string title, text;
  Buttons buttons;
  Icon icon;
  Button def;
  bool wait;
  GtkWindow* owner;
  std::promise<Button> answer;
  bool answered = false;       // under Pending::mu
  GtkWidget* shown = nullptr;  // the dialog on screen, on the GUI thread
};

struct GtkDialogs::Pending {
  std::mutex mu;
  bool ended = false;
  std::vector<std::shared_ptr<Asked>> waiting;
  // once; a box that does not wait has no answer to give
  void settle(Asked& b, Button answer) {
    std::lock_guard l(mu);
    if (b.answered || !b.wait) return;
    b.answered = true;
    std::erase_if(waiting, [&](const std::shared_ptr<Asked>& w) { return w.get() == &b; });
    b.answer.set_value(answer);
  }
  bool settled(const Asked& b) {
    std::lock_guard l(mu);
    return b.answered;
  }
};

namespace {

int responseOf(Button b) {
  switch (b) {
    case Button::Ok: return GTK_RESPONSE_OK;
    case Button::Cancel: return GTK_RESPONSE_CANCEL;
    case Button::Yes: return GTK_RESPONSE_YES;
    case Button::No: return GTK_RESPONSE_NO;
  }
  return GTK_RESPONSE_OK;
}

Button buttonOf(int response, Buttons set) {
  switch (response) {
    case GTK_RESPONSE_OK: return Button::Ok;
    case GTK_RESPONSE_CANCEL: return Button::Cancel;
    case GTK_RESPONSE_YES: return Button::Yes;
    case GTK_RESPONSE_NO: return Button::No;
    default: return closedAnswer(set);
  }
}

GtkWidget* makeDialog(const GtkDialogs::Asked& b) {
  GtkMessageType type = b.icon == Icon::Error     ? GTK_MESSAGE_ERROR
                        : b.icon == Icon::Warning  ? GTK_MESSAGE_WARNING
                        : b.icon == Icon::Question ? GTK_MESSAGE_QUESTION
                        : b.icon == Icon::Info     ? GTK_MESSAGE_INFO
                                                   : GTK_MESSAGE_OTHER;
  // the text goes in as a value, never as markup, and as UTF-8 (a file name in it is bytes)
  GtkWidget* d = gtk_message_dialog_new(b.owner, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                        type, GTK_BUTTONS_NONE, "%s", validUtf8(b.text).c_str());
  gtk_window_set_title(GTK_WINDOW(d), validUtf8(b.title).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_window_set_position(GTK_WINDOW(d), b.owner ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  // the labels in the program's language, as every other text it shows
  auto add = [d](const char* label, Button btn) {
    gtk_dialog_add_button(GTK_DIALOG(d), validUtf8(T(label)).c_str(), responseOf(btn));
  };
  switch (b.buttons) {
    case Buttons::Ok: add("ОК", Button::Ok); break;
    case Buttons::OkCancel: add("ОК", Button::Ok), add("Отмена", Button::Cancel); break;
    case Buttons::YesNo: add("Да", Button::Yes), add("Нет", Button::No); break;
    case Buttons::YesNoCancel: add("Да", Button::Yes), add("Нет", Button::No), add("Отмена", Button::Cancel); break;
  }
  gtk_dialog_set_default_response(GTK_DIALOG(d), responseOf(b.def));
  return d;
}

// A box on its way to the GUI thread, or on screen there.
struct Job {
  std::shared_ptr<GtkDialogs::Pending> pending;
  std::shared_ptr<GtkDialogs::Asked> box;
};

void dropJob(gpointer job, GClosure* = nullptr) { delete static_cast<Job*>(job); }

void onResponse(GtkDialog* d, int response, gpointer data) {
  auto* j = static_cast<Job*>(data);
  Button answer = buttonOf(response, j->box->buttons);
  j->box->shown = nullptr;
  j->pending->settle(*j->box, answer);
  gtk_widget_destroy(GTK_WIDGET(d));  // drops the job
}

// On the GUI thread: shows the box; its answer arrives by its response.
gboolean showOnGuiThread(gpointer data) {
  auto* j = static_cast<Job*>(data);
  if (j->pending->settled(*j->box)) return G_SOURCE_REMOVE;  // answered when the loop ended
  GtkWidget* d = makeDialog(*j->box);
  j->box->shown = d;
  g_signal_connect_data(d, "response", G_CALLBACK(onResponse), new Job(*j), dropJob, GConnectFlags(0));
  gtk_widget_show_all(d);
  gtk_window_present(GTK_WINDOW(d));
  return G_SOURCE_REMOVE;
}

}  // namespace

GtkDialogs::GtkDialogs(std::unique_ptr<Dialogs> also, GtkWindow* owner)
    : also_(std::move(also)), owner_(owner), gui_(std::this_thread::get_id()), pending_(std::make_shared<Pending>()) {}

GtkDialogs::~GtkDialogs() = default;

void GtkDialogs::guiEnded() {
  std::vector<std::shared_ptr<Asked>> left;
  {
    std::lock_guard l(pending_->mu);
    pending_->ended = true;
    left.swap(pending_->waiting);
    for (auto& b : left) {
      b->answered = true;
      b->answer.set_value(b->def);  // what the headless form answers
    }
  }
  for (auto& b : left)
    if (b->shown) gtk_widget_destroy(std::exchange(b->shown, nullptr));
}

Button GtkDialogs::show(std::string title, std::string text, Buttons buttons, Icon icon, Button def, bool wait) {
  auto b = std::make_shared<Asked>(Asked{std::move(title), std::move(text), buttons, icon, def, wait, owner_, {}});
  if (std::this_thread::get_id() == gui_) {
    if (!wait) {
      showOnGuiThread(std::make_unique<Job>(Job{pending_, b}).get());
      return def;
    }
    // its own loop runs here until the box is answered, the GUI's loop or not
    GtkWidget* d = makeDialog(*b);
    gtk_widget_show_all(d);
    Button answer = buttonOf(gtk_dialog_run(GTK_DIALOG(d)), buttons);
    gtk_widget_destroy(d);
    return answer;
  }
  // Another thread never touches GTK: the box waits in the GUI thread's queue for its loop,
  // which may not run yet; once the loop has ended for good, nothing would ever show it.
  std::future<Button> answer = b->answer.get_future();
  {
    std::lock_guard l(pending_->mu);
    if (pending_->ended) return def;
    if (wait) pending_->waiting.push_back(b);
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, showOnGuiThread, new Job{pending_, b}, [](gpointer j) { dropJob(j); });
  return wait ? answer.get() : def;
}


Button closedAnswer(Buttons buttons) {
  switch (buttons) {
    case Buttons::OkCancel:
    case Buttons::YesNoCancel: return Button::Cancel;
    case Buttons::YesNo: return Button::No;
    case Buttons::Ok: return Button::Ok;
  }
  return Button::Ok;
}

void GtkDialogs::showError(const std::string& title, const std::string& text) {
  if (also_) also_->showError(title, text);
  show(title, text, Buttons::Ok, Icon::Error, Button::Ok, false);
}

void GtkDialogs::showErrorWait(const std::string& title, const std::string& text) {
  if (also_) also_->showErrorWait(title, text);
  show(title, text, Buttons::Ok, Icon::Error, Button::Ok, true);
}

void GtkDialogs::showInfo(const std::string& title, const std::string& text) {
  if (also_) also_->showInfo(title, text);
  show(title, text, Buttons::Ok, Icon::Info, Button::Ok, false);
}

bool GtkDialogs::confirm(const std::string& title, const std::string& text) {
  if (also_) also_->confirm(title, text);
  return show(title, text, Buttons::YesNo, Icon::Question, Button::No, true) == Button::Yes;
}

Button GtkDialogs::ask(const std::string& title, const std::string& text, Buttons buttons, Icon icon, Button def) {
  if (also_) also_->ask(title, text, buttons, icon, def);
  return show(title, text, buttons, icon, def, true);
}

}  // namespace tavro::platform
