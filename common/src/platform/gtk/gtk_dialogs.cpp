#include "tavro/platform/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <future>

#include "tavro/i18n.hpp"

namespace tavro::platform {

namespace {

struct Box {
  std::string title, text;
  Buttons buttons;
  Icon icon;
  Button def;
  bool wait;
  GtkWindow* owner;
  std::promise<Button> answer;
};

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

GtkWidget* makeDialog(const Box& b) {
  GtkMessageType type = b.icon == Icon::Error     ? GTK_MESSAGE_ERROR
                        : b.icon == Icon::Warning  ? GTK_MESSAGE_WARNING
                        : b.icon == Icon::Question ? GTK_MESSAGE_QUESTION
                        : b.icon == Icon::Info     ? GTK_MESSAGE_INFO
                                                   : GTK_MESSAGE_OTHER;
  // the text goes in as a value, never as markup
  GtkWidget* d = gtk_message_dialog_new(b.owner, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                        type, GTK_BUTTONS_NONE, "%s", b.text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), b.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_window_set_position(GTK_WINDOW(d), b.owner ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  // the labels in the program's language, as every other text it shows
  auto add = [d](const char* label, Button btn) { gtk_dialog_add_button(GTK_DIALOG(d), T(label).c_str(), responseOf(btn)); };
  switch (b.buttons) {
    case Buttons::Ok: add("ОК", Button::Ok); break;
    case Buttons::OkCancel: add("ОК", Button::Ok), add("Отмена", Button::Cancel); break;
    case Buttons::YesNo: add("Да", Button::Yes), add("Нет", Button::No); break;
    case Buttons::YesNoCancel: add("Да", Button::Yes), add("Нет", Button::No), add("Отмена", Button::Cancel); break;
  }
  gtk_dialog_set_default_response(GTK_DIALOG(d), responseOf(b.def));
  return d;
}

void onResponse(GtkDialog* d, int response, gpointer data) {
  auto* b = static_cast<Box*>(data);
  Button answer = buttonOf(response, b->buttons);
  gtk_widget_destroy(GTK_WIDGET(d));
  if (b->wait) b->answer.set_value(answer);
  delete b;  // the asking thread holds only the future
}

// On the thread that owns GTK's main context: shows the box; its answer arrives by its response.
gboolean showOnGuiThread(gpointer data) {
  auto* b = static_cast<Box*>(data);
  GtkWidget* d = makeDialog(*b);
  g_signal_connect(d, "response", G_CALLBACK(onResponse), b);
  gtk_widget_show_all(d);
  gtk_window_present(GTK_WINDOW(d));
  return G_SOURCE_REMOVE;
}

Button show(std::string title, std::string text, Buttons buttons, Icon icon, Button def, bool wait, GtkWindow* owner) {
  auto* b = new Box{std::move(title), std::move(text), buttons, icon, def, wait, owner, {}};
  // the GUI thread itself, or a program whose loop does not run (yet): the box runs here
  if (g_main_context_acquire(nullptr)) {
    if (!wait) {
      b->wait = false;
      showOnGuiThread(b);
      g_main_context_release(nullptr);
      return def;
    }
    GtkWidget* d = makeDialog(*b);
    gtk_widget_show_all(d);
    Button answer = buttonOf(gtk_dialog_run(GTK_DIALOG(d)), buttons);
    gtk_widget_destroy(d);
    delete b;
    g_main_context_release(nullptr);
    return answer;
  }
  std::future<Button> answer = b->answer.get_future();
  g_main_context_invoke(nullptr, showOnGuiThread, b);
  return wait ? answer.get() : def;
}

}  // namespace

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
  show(title, text, Buttons::Ok, Icon::Error, Button::Ok, false, owner_);
}

void GtkDialogs::showErrorWait(const std::string& title, const std::string& text) {
  if (also_) also_->showErrorWait(title, text);
  show(title, text, Buttons::Ok, Icon::Error, Button::Ok, true, owner_);
}

void GtkDialogs::showInfo(const std::string& title, const std::string& text) {
  if (also_) also_->showInfo(title, text);
  show(title, text, Buttons::Ok, Icon::Info, Button::Ok, false, owner_);
}

bool GtkDialogs::confirm(const std::string& title, const std::string& text) {
  if (also_) also_->confirm(title, text);
  return show(title, text, Buttons::YesNo, Icon::Question, Button::No, true, owner_) == Button::Yes;
}

Button GtkDialogs::ask(const std::string& title, const std::string& text, Buttons buttons, Icon icon, Button def) {
  if (also_) also_->ask(title, text, buttons, icon, def);
  return show(title, text, buttons, icon, def, true, owner_);
}

}  // namespace tavro::platform
