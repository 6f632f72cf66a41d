// Message boxes on the desktop: a box that waits blocks only the thread that asks,
// the GUI thread goes on, Enter takes the default, closing takes Cancel or No, and
// every box is also logged.
#include "desktop_rig.hpp"
#include "tavro/platform/gtk_dialogs.hpp"

using namespace desktoptest;
using namespace tavro;
using namespace tavro::platform;

namespace {

// The message dialog on screen with this title, if any.
GtkWidget* boxTitled(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
        title == (gtk_window_get_title(GTK_WINDOW(l->data)) ?: ""))
      found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

}  // namespace

TEST(DesktopDialogs, AQuestionBlocksOnlyItsThreadAndTakesTheButtonPressed) {
  DesktopRig rig({}, {.webProcess = "/nonexistent"});
  auto logged = std::make_shared<std::vector<std::string>>();
  GtkDialogs boxes(std::make_unique<HeadlessDialogs>([logged](const std::string& l) { logged->push_back(l); }));
  rig.drive([&] {
    struct Case {
      Buttons buttons;
      Button def;
      int response;  // what the user does: a button, Enter (the default) or closing the box
      Button want;
    } cases[] = {
        {Buttons::YesNoCancel, Button::No, GTK_RESPONSE_YES, Button::Yes},
        {Buttons::YesNoCancel, Button::Cancel, -100, Button::Cancel},  // Enter
        {Buttons::YesNoCancel, Button::Yes, GTK_RESPONSE_DELETE_EVENT, Button::Cancel},
        {Buttons::YesNo, Button::Yes, GTK_RESPONSE_DELETE_EVENT, Button::No},
        {Buttons::OkCancel, Button::Ok, -100, Button::Ok},
    };
    int n = 0;
    for (auto& c : cases) {
      std::string title = "Question " + std::to_string(++n);
      auto answer = std::async(std::launch::async, [&] { return boxes.ask(title, "Keep the models?", c.buttons, Icon::Question, c.def); });
      ASSERT_TRUE(waitFor([&] { return onGui(*rig.gui, [&] { return boxTitled(title) != nullptr; }); }));
      // the GUI thread is free while the asking thread waits
      EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
      EXPECT_TRUE(onGui(*rig.gui, [] { return true; }));
      onGui(*rig.gui, [&] {
        GtkWidget* d = boxTitled(title);
        if (c.response == -100) {
          gtk_widget_activate(gtk_dialog_get_widget_for_response(
              GTK_DIALOG(d), gtk_dialog_get_response_for_widget(GTK_DIALOG(d), gtk_window_get_default_widget(GTK_WINDOW(d)))));
        } else {
          gtk_dialog_response(GTK_DIALOG(d), c.response);
        }
      });
      ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(answer.get(), c.want) << title;
    }
    // an error box does not wait
    boxes.showError("Broken", "line one\nline two");
    ASSERT_TRUE(waitFor([&] { return onGui(*rig.gui, [&] { return boxTitled("Broken") != nullptr; }); }));
    onGui(*rig.gui, [&] { gtk_dialog_response(GTK_DIALOG(boxTitled("Broken")), GTK_RESPONSE_OK); });
  });
  ASSERT_EQ(logged->size(), 6u);
  EXPECT_EQ(logged->back(), "box: Broken: line one | line two");
}
