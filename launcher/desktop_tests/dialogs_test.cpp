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

namespace {

// The threads that showed a message dialog, by its title.
struct Shown {
  std::mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> boxes;
  gulong hook = 0;
  guint signal = g_signal_lookup("show", GTK_TYPE_WIDGET);
  Shown() {
    hook = g_signal_add_emission_hook(
        signal, 0,
        [](GSignalInvocationHint*, guint, const GValue* params, gpointer self) -> gboolean {
          auto* me = static_cast<Shown*>(self);
          GObject* w = static_cast<GObject*>(g_value_get_object(&params[0]));
          if (GTK_IS_MESSAGE_DIALOG(w)) {
            std::lock_guard l(me->mu);
            me->boxes.emplace_back(gtk_window_get_title(GTK_WINDOW(w)) ?: "", std::this_thread::get_id());
          }
          return TRUE;
        },
        this, nullptr);
  }
  ~Shown() { g_signal_remove_emission_hook(signal, hook); }
  std::vector<std::pair<std::string, std::thread::id>> now() {
    std::lock_guard l(mu);
    return boxes;
  }
};

}  // namespace

TEST(DesktopDialogs, AnotherThreadsBoxWaitsForTheLoopShowsOnTheMainThreadAndAfterTheLoopGetsTheHeadlessAnswer) {
  DesktopRig rig({}, {.webProcess = "/nonexistent"});
  auto logged = std::make_shared<std::vector<std::string>>();
  std::mutex logMu;
  auto count = [&] {
    std::lock_guard l(logMu);
    return logged->size();
  };
  GtkDialogs boxes(std::make_unique<HeadlessDialogs>([&, logged](const std::string& l) {
    std::lock_guard g(logMu);
    logged->push_back(l);
  }));
  rig.gui->whenLoopEnds([&] { boxes.guiEnded(); });
  Shown shown;
  const auto main = std::this_thread::get_id();
  auto ask = [&](const char* title) {
    return std::async(std::launch::async,
                      [&, title] { return boxes.ask(title, "Keep the models?", Buttons::YesNo, Icon::Question, Button::No); });
  };
  // asked before the loop runs (the start's own thread, failing early): nothing is shown yet
  auto early = ask("Before the loop");
  ASSERT_TRUE(waitFor([&] { return count() == 1; }));
  EXPECT_EQ(early.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(shown.now().empty()) << "shown by " << (shown.now().empty() ? "" : shown.now()[0].first);
  std::future<Button> atEnd;
  rig.drive([&] {
    ASSERT_TRUE(waitFor([&] { return onGui(*rig.gui, [&] { return boxTitled("Before the loop") != nullptr; }); }));
    onGui(*rig.gui, [&] { gtk_dialog_response(GTK_DIALOG(boxTitled("Before the loop")), GTK_RESPONSE_YES); });
    ASSERT_EQ(early.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(early.get(), Button::Yes);
    // one still on screen when the loop ends
    atEnd = ask("At the end");
    ASSERT_TRUE(waitFor([&] { return onGui(*rig.gui, [&] { return boxTitled("At the end") != nullptr; }); }));
  });
  ASSERT_TRUE(atEnd.valid());
  ASSERT_EQ(atEnd.wait_for(10s), std::future_status::ready) << "a box waited for a loop that has ended";
  EXPECT_EQ(atEnd.get(), Button::No);
  EXPECT_EQ(boxTitled("At the end"), nullptr) << "taken off the screen";
  // asked after the loop: answered at once, shown nowhere, still logged
  auto late = ask("After the loop");
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(late.get(), Button::No);
  EXPECT_EQ(count(), 3u);
  auto all = shown.now();
  ASSERT_EQ(all.size(), 2u);
  for (auto& [title, thread] : all) EXPECT_EQ(thread, main) << title;
}
