// The GTK dialogs and window requests on a private X server: a worker waits
// while the test, on the main thread, plays the user.

#include "platform/gtk_shell/gtk_dialogs.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "platform/gtk_shell/gtk_main_thread.h"
#include "platform/gtk_shell/gtk_window_control.h"
#include "platform/gtk_shell/testing/desktop_session.h"
#include "platform/gtk_shell/testing/x_input.h"

namespace zarim {
namespace {

// Each test gets its own window, main thread object and relay, over one X session that the suite
// shares. The test's thread plays the main thread, so a job posted by a worker runs only when the
// test turns the default context. Waits for such a worker therefore have to pump the loop instead
// of blocking.
class GtkDialogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Ownership is given up here: the session has to outlast the fixture objects, and the raw
    // pointer lets the check below stop the suite when the start failed.
    session_ = testing::DesktopSession::start().release();
    ASSERT_NE(session_, nullptr) << "Xvfb or dbus-daemon could not be started";
    // Entered ahead of gtk_init_check(), which connects to the display that the environment names
    // at that moment.
    session_->enter();
    session_->keep_until_exit();
    // GTK reads this while it initialises accessibility, so setting it after gtk_init_check()
    // would come too late.
    setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void SetUp() override {
    // The constructor records the calling thread as the main one, so this must happen on the
    // test's thread and not in a worker.
    main_thread_ = std::make_shared<GtkMainThread>();
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_show(GTK_WIDGET(window_));
    // The getter keeps the address of window_, not its value: once a test sets window_ to null,
    // later lookups see null and not a dangling window.
    GtkWindow** slot = &window_;
    relay_ = std::make_shared<DialogRelay>(main_thread_,
                                           std::make_shared<GtkNativeDialogs>([slot] { return *slot; }));
  }
  void TearDown() override {
    // The relay ends before its parent window goes, while the main thread can still close a dialog
    // that is up.
    relay_->shut_down();
    // Null when the test destroyed the window itself, which keeps it from being destroyed twice.
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
    // Drains what is left in the default context, which all tests share, so that no leftover event
    // or job runs inside the next test.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // Runs the loop until a visible dialog of the type appears.
  template <class Check>
  GtkWidget* wait_for_dialog(Check is_kind) {
    // A steady clock, so a change of the system time can neither cut the wait short nor stretch
    // it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // FALSE makes the call return when nothing is ready; a blocking turn could sleep past the
      // deadline.
      g_main_context_iteration(nullptr, FALSE);
      // The list belongs to the caller but holds no references to the windows, so freeing the list
      // alone is enough.
      GList* windows = gtk_window_list_toplevels();
      GtkWidget* found = nullptr;
      for (GList* l = windows; l != nullptr; l = l->next) {
        // Hidden windows are passed over, since toplevels are listed before they are shown. If
        // several match, the last one in the list wins.
        if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && is_kind(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
      }
      g_list_free(windows);
      if (found != nullptr) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Null means that twenty seconds passed without a match; callers check for it before they
    // touch the dialog.
    return nullptr;
  }

  // Collects a worker's result while turning the loop between waits of 5 ms. A plain get() would
  // deadlock whenever the worker still needs the main thread, for instance to have its answer
  // delivered.
  template <class T>
  T finish(std::future<T>& worker) {
    while (worker.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      g_main_context_iteration(nullptr, FALSE);
    }
    return worker.get();
  }

  // Returns the texts in the order the action area holds the buttons, with an empty string for a
  // button whose child is not a label. The label's text comes back without mnemonic underscores,
  // so "Create exact_directory" read as a mnemonic would show up here as "Create exactdirectory".
  static std::vector<std::string> button_texts(GtkWidget* dialog) {
    std::vector<std::string> out;
    // The dialogs put their buttons in the action area, which GTK 3 still keeps.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(GTK_DIALOG(dialog))));
    G_GNUC_END_IGNORE_DEPRECATIONS
    for (GList* c = children; c != nullptr; c = c->next) {
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(c->data));
      out.emplace_back(GTK_IS_LABEL(label) ? gtk_label_get_text(GTK_LABEL(label)) : "");
    }
    // Only the list is owned here; the buttons stay with the dialog.
    g_list_free(children);
    return out;
  }

  static testing::DesktopSession* session_;  // kept until the process ends
  std::shared_ptr<GtkMainThread> main_thread_;
  GtkWindow* window_ = nullptr;
  std::shared_ptr<DialogRelay> relay_;
};

testing::DesktopSession* GtkDialogs::session_ = nullptr;

// The underscore in the accept text matters: it lets the button check tell literal text from a
// mnemonic.
MessageDialogSpec approval() {
  return {"zarim Code - native filesystem approval", "A local directory creation was requested.",
          MessageDialogKind::kWarning, "Create exact_directory", "Cancel"};
}

bool is_message(GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w); }

// Runs the same request four times and ends each dialog in a different way. Only the accept
// response may come back as true. A dialog destroyed without a response must come back as an
// error, so that callers can tell a refusal from a lost answer.
TEST_F(GtkDialogs, MessageDialogShowsTheCallersTextsAndAnswersOnlyAcceptAsYes) {
  struct Case {
    const char* what;
    std::function<void(GtkWidget*)> act;
    std::optional<bool> answer;  // nullopt: the answer is lost
  };
  const Case cases[] = {
      {"accept", [](GtkWidget* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT); }, true},
      {"cancel", [](GtkWidget* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL); }, false},
      {"escape or close", [](GtkWidget* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT); }, false},
      {"destroyed unanswered", [](GtkWidget* d) { gtk_widget_destroy(d); }, std::nullopt},
  };
  for (const Case& c : cases) {
    // The async policy is needed: a deferred call would never start by itself, and finish() would
    // loop for ever because a deferred future never reports ready.
    auto worker = std::async(std::launch::async, [this] { return relay_->show_message(approval()); });
    GtkWidget* dialog = wait_for_dialog(is_message);
    ASSERT_NE(dialog, nullptr) << c.what;
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "zarim Code - native filesystem approval");
    gchar* text = nullptr;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    // g_object_get() hands out a copy of the string, which is why it is freed below.
    g_object_get(dialog, "text", &text, "message-type", &type, nullptr);
    EXPECT_STREQ(text, "A local directory creation was requested.");
    g_free(text);
    EXPECT_EQ(type, GTK_MESSAGE_WARNING);
    // Being transient for the main window is what ties the dialog to it, so the relay's window
    // getter must have been asked.
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), window_);
    // Accept first, then Cancel; an underscore is shown, not taken as a mnemonic.
    EXPECT_EQ(button_texts(dialog), (std::vector<std::string>{"Create exact_directory", "Cancel"}));
    // The act runs on the main thread, as a real user's input would; the worker is still blocked
    // in show_message() until it is answered.
    c.act(dialog);
    Result<bool> r = finish(worker);
    if (c.answer) {
      ASSERT_TRUE(r.ok()) << c.what;
      EXPECT_EQ(*r, *c.answer) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().code, "native_dialog_failed");
    }
  }
}

// The keys and buttons released, once GTK has handled each, and whether the
// dialog was armed as each arrived.
class InputSeen {
 public:
  // GDK has a single event handler, so this one replaces GTK's and must pass each event on to
  // gtk_main_do_event() itself. The dialog is borrowed, not owned.
  explicit InputSeen(GtkWidget* dialog) : dialog_(dialog) { gdk_event_handler_set(&InputSeen::handle, this, nullptr); }
  // Puts back a handler that only forwards. Without this GDK would go on calling handle() with a
  // pointer to a destroyed object.
  ~InputSeen() { gdk_event_handler_set(&InputSeen::plain, nullptr, nullptr); }
  // GDK holds this object's address, so a copy would be unregistered, and its destructor would
  // take away the handler of the first.
  InputSeen(const InputSeen&) = delete;
  InputSeen& operator=(const InputSeen&) = delete;
  std::vector<bool> keys;     // armed at each key press
  std::vector<bool> buttons;  // armed at each button press
  // Key and button releases share one count: a Return followed by a click takes it to 1 and then
  // to 2.
  int released = 0;

 private:
  static void plain(GdkEvent* event, gpointer) { gtk_main_do_event(event); }
  // The armed state is read before GTK handles a press, as handling it may answer the dialog.
  // Releases are counted after GTK has handled them, so a test that sees the count rise knows that
  // the whole press and release has gone through the widgets.
  static void handle(GdkEvent* event, gpointer data) {
    auto* seen = static_cast<InputSeen*>(data);
    if (event->type == GDK_KEY_PRESS) seen->keys.push_back(approval_dialog_armed(seen->dialog_));
    if (event->type == GDK_BUTTON_PRESS) seen->buttons.push_back(approval_dialog_armed(seen->dialog_));
    gtk_main_do_event(event);
    if (event->type == GDK_KEY_RELEASE || event->type == GDK_BUTTON_RELEASE) ++seen->released;
  }
  GtkWidget* dialog_;
};

// Clicks the centre of a widget in screen coordinates. A button has no window of its own for
// drawing, so its allocation is relative to the window that contains it, whose origin is added.
// With an origin of 300,200 and an allocation of 100x30 at 10,20 the click lands at 360,235.
void click(GtkWidget* widget) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
  GtkAllocation a{};
  gtk_widget_get_allocation(widget, &a);
  testing::x_click_at(x + a.x + a.width / 2, y + a.y + a.height / 2);
}

// Sends real X input, not gtk_dialog_response(), because the delay under test concerns keys and
// clicks. The order is: input while unarmed, arming, losing the front, arming again, and at last a
// Return that counts.
TEST_F(GtkDialogs, AnApprovalAnswersNoKeyOrClickUntilItHasBeenInFrontForAMoment) {
  ASSERT_TRUE(testing::x_input_available()) << "the X server has no XTEST extension";
  // Sleeps only when the loop had nothing to do, so queued events are handled without pauses. The
  // condition is asked once more at the end, so one that came true in the last turn still counts.
  auto pump_until = [](const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  };
  auto worker = std::async(std::launch::async, [this] { return relay_->show_message(approval()); });
  GtkWidget* dialog = wait_for_dialog(is_message);
  ASSERT_NE(dialog, nullptr);
  const auto shown = std::chrono::steady_clock::now();  // before it is mapped
  // It takes the keyboard as it appears.
  ASSERT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(dialog)) == TRUE; }));
  // Set up before the first input is sent, since the checks below expect exactly one key press and
  // one button press in its records.
  InputSeen input(dialog);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GList* buttons = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(GTK_DIALOG(dialog))));
  G_GNUC_END_IGNORE_DEPRECATIONS
  GtkWidget* accept = GTK_WIDGET(buttons->data);
  // The accept button outlives the list: the dialog holds it.
  g_list_free(buttons);
  // Handles everything pending first, so an answer already on its way gets its chance, then polls
  // without waiting. A timeout means that show_message() has not returned.
  auto unanswered = [&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return worker.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  };
  // A Return meant for the window under it, then a click on its accept button.
  testing::x_press_return();
  // Waiting for the release makes sure the key has been handled; checked sooner, the dialog could
  // look unanswered only because the event had not arrived.
  ASSERT_TRUE(pump_until([&] { return input.released == 1; }));
  ASSERT_TRUE(unanswered()) << "answered by a stray Return";
  click(accept);
  ASSERT_TRUE(pump_until([&] { return input.released == 2; }));
  ASSERT_TRUE(unanswered()) << "answered by a stray click";
  EXPECT_TRUE(gtk_widget_get_visible(dialog));
  // The record must be one press, seen unarmed. Had the dialog been armed by then, the checks
  // above would say nothing about the delay.
  ASSERT_EQ(input.keys, std::vector<bool>{false}) << "the key came after the delay: too slow a machine to tell";
  ASSERT_EQ(input.buttons, std::vector<bool>{false}) << "the click came after the delay: too slow a machine to tell";

  // Armed once it has been in front for the delay; sent to the back, it
  // waits the delay again.
  ASSERT_TRUE(pump_until([&] { return approval_dialog_armed(dialog); }));
  // The clock was read before the dialog was seen to have the focus, so this span includes the
  // whole time in front. A shorter span than the delay would mean that it armed too early.
  EXPECT_GE(std::chrono::steady_clock::now() - shown, kApprovalArmDelay);
  // Bringing the main window forward takes the front from the dialog, which must disarm it;
  // presenting the dialog again starts a new wait.
  gtk_window_present(window_);
  ASSERT_TRUE(pump_until([&] { return !approval_dialog_armed(dialog); }));
  gtk_window_present(GTK_WINDOW(dialog));
  ASSERT_TRUE(pump_until([&] { return approval_dialog_armed(dialog); }));

  // Return now chooses the first button: the approval.
  testing::x_press_return();
  Result<bool> r = finish(worker);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

// The window is gone before the request is made, so the getter returns null. The dialog must still
// appear and its answer must still count.
TEST_F(GtkDialogs, WithoutTheMainWindowTheDialogIsShownUnparented) {
  gtk_widget_destroy(GTK_WIDGET(window_));
  window_ = nullptr;
  auto worker = std::async(std::launch::async, [this] { return relay_->show_message(approval()); });
  GtkWidget* dialog = wait_for_dialog(is_message);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  Result<bool> r = finish(worker);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

// The window's end, on the main thread, closes every dialog still up as its
// cancel button would (no; no folder): nobody is left to answer it, and the
// caller waiting for it goes on at once. Later dialogs are refused.
TEST_F(GtkDialogs, TheEndClosesEveryDialogStillUpAnsweredAsCancelled) {
  // Each dialog is awaited before going on, so both are known to be up when the relay ends.
  auto message = std::async(std::launch::async, [this] { return relay_->show_message(approval()); });
  ASSERT_NE(wait_for_dialog(is_message), nullptr);
  auto folder = std::async(std::launch::async, [this] { return relay_->pick_folder(FolderPickerSpec{"Choose"}); });
  ASSERT_NE(wait_for_dialog([](GtkWidget* w) { return GTK_IS_FILE_CHOOSER(w); }), nullptr);
  // Called on the thread that main_thread_ was built on, which is what allows the relay to close
  // the dialogs itself.
  relay_->shut_down();
  Result<bool> answered = finish(message);
  // A cancelled dialog is a proper answer, false or an empty optional, and not an error.
  ASSERT_TRUE(answered.ok()) << answered.error().code;
  EXPECT_FALSE(*answered);
  Result<std::optional<std::string>> picked = finish(folder);
  ASSERT_TRUE(picked.ok()) << picked.error().code;
  EXPECT_FALSE(picked->has_value());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l != nullptr; l = l->next) {
    // Message dialogs and file chooser dialogs are both GtkDialogs, so one check covers them; the
    // main window is visible too, but is no dialog.
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(l->data)) && GTK_IS_DIALOG(l->data)) << "a dialog is still up";
  }
  g_list_free(windows);
  // Asked on the main thread itself, with no worker. The refusal is an error, unlike the false
  // that a closed dialog gives.
  Result<bool> later = relay_->show_message(approval());
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().code, "native_dialog_failed");
}

// Off the main thread (the loop has ended), the relay cannot close a dialog:
// the caller hears the answer is lost rather than wait.
TEST_F(GtkDialogs, TheRelayEndedOffTheMainThreadLosesTheAnswer) {
  auto worker = std::async(std::launch::async, [this] { return relay_->show_message(approval()); });
  ASSERT_NE(wait_for_dialog(is_message), nullptr);
  // The test blocks in get() without turning the loop, so shut_down() has to finish here without
  // any help from the main thread.
  std::async(std::launch::async, [this] { relay_->shut_down(); }).get();
  Result<bool> r = finish(worker);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "native_dialog_failed");
}

// Closed, the main thread drops the jobs still queued, unrun: whoever waits
// for one hears it was lost (the window's requests answer that the window is
// gone) instead of waiting for a loop that has ended.
TEST_F(GtkDialogs, TheMainThreadClosedDropsTheJobsStillQueued) {
  // Serves as a probe for the job's life: the test holds one reference and the queued closure a
  // second, so a count back at 1 proves that the closure was destroyed.
  auto held = std::make_shared<int>(0);
  bool ran = false;
  ASSERT_TRUE(main_thread_->post([held, &ran] { ran = true; }));
  EXPECT_EQ(held.use_count(), 2);
  // The loop has not been turned since the post, so the job is still queued at this point.
  main_thread_->close();
  EXPECT_EQ(held.use_count(), 1) << "the queued job was kept";
  // Turning the loop now would run the job if its source were still attached.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(ran);
  EXPECT_FALSE(main_thread_->post([] {}));
  GtkWindow** slot = &window_;
  GtkMainWindowControl control(main_thread_, [slot] { return *slot; });
  // The window still exists here; false comes from the post being refused. No loop is turned
  // either, so the call must not wait for one.
  auto asked = std::async(std::launch::async, [&] { return control.main_window_exists(); });
  EXPECT_FALSE(asked.get());
}

TEST_F(GtkDialogs, FolderPickerAnswersTheChosenFolderOrNothing) {
  // mkdtemp() writes the final name over the X characters, so it needs a writable array and not a
  // literal.
  char tmpl[] = "/tmp/zarim-picker-XXXXXX";
  std::string folder = mkdtemp(tmpl);
  auto is_chooser = [](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); };
  for (bool accept : {true, false}) {
    auto worker = std::async(std::launch::async, [this] {
      return relay_->pick_folder({"Choose a project folder for zarim Code"});
    });
    GtkWidget* dialog = wait_for_dialog(is_chooser);
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choose a project folder for zarim Code");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), window_);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
    // Let the chooser take the folder in before answering.
    for (int i = 0; i < 40; ++i) {
      // The chooser loads a folder asynchronously; forty turns with pauses of 5 ms give it at
      // least 200 ms.
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    gtk_dialog_response(GTK_DIALOG(dialog), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    auto r = finish(worker);
    ASSERT_TRUE(r.ok());
    if (accept) {
      // The optional equals the string only if it holds a value, so an empty answer fails here as
      // well.
      EXPECT_EQ(*r, folder);
    } else {
      EXPECT_FALSE(r->has_value());
    }
  }
  std::filesystem::remove(folder);
}

// The private X server has no window manager: GTK itself must place every
// dialog over the main window, which here stands away from the screen's
// corner, where an unplaced window would appear.
TEST_F(GtkDialogs, EveryDialogOpensOverTheMainWindowWithoutAWindowManager) {
  // Both calls are only requests to the X server; the wait further down confirms that the window
  // has really got this place and size.
  gtk_window_resize(window_, 900, 700);
  gtk_window_move(window_, 300, 200);
  const auto pump_until = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  };
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // Gives an all-zero rectangle for a widget that is not on screen yet, so callers can poll it
  // from the start.
  const auto frame = [](GtkWidget* w) {
    Rect r;
    GdkWindow* gdk = gtk_widget_get_window(w);
    if (gdk == nullptr || !gtk_widget_get_mapped(w)) return r;
    gdk_window_get_origin(gdk, &r.x, &r.y);
    r.width = gdk_window_get_width(gdk);
    r.height = gdk_window_get_height(gdk);
    return r;
  };
  ASSERT_TRUE(pump_until([&] {
    const Rect m = frame(GTK_WIDGET(window_));
    return m.x == 300 && m.y == 200 && m.width == 900 && m.height == 700;
  }));
  const Rect main_frame = frame(GTK_WIDGET(window_));
  // Its centre within the main window's frame.
  const auto over_main = [&](GtkWidget* dialog) {
    // The main window spans 300 to 1200 across and 200 to 900 down. A 400x200 dialog at 550,450
    // has its centre at 750,550 and passes; the same dialog at 0,0 has it at 200,100 and fails.
    // The width check rejects a dialog that is not mapped yet.
    const Rect d = frame(dialog);
    const int cx = d.x + d.width / 2, cy = d.y + d.height / 2;
    return d.width > 0 && cx > main_frame.x && cx < main_frame.x + main_frame.width && cy > main_frame.y &&
           cy < main_frame.y + main_frame.height;
  };

  auto message = std::async(std::launch::async, [this] { return relay_->show_message(approval()); });
  GtkWidget* dialog = wait_for_dialog(is_message);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), window_);
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  // Polled, because the position may settle some turns after the dialog first counts as visible.
  EXPECT_TRUE(pump_until([&] { return over_main(dialog); }))
      << "message dialog at " << frame(dialog).x << "," << frame(dialog).y;
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  // The first dialog is finished before the picker is asked for, so the second search and
  // measurement concern one dialog only.
  ASSERT_TRUE(finish(message).ok());

  auto picker = std::async(std::launch::async, [this] { return relay_->pick_folder({"Папка пакета инструкций"}); });
  GtkWidget* chooser = wait_for_dialog([](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
  ASSERT_NE(chooser, nullptr);
  EXPECT_TRUE(pump_until([&] { return over_main(chooser); }))
      << "folder picker at " << frame(chooser).x << "," << frame(chooser).y;
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  auto picked = finish(picker);
  ASSERT_TRUE(picked.ok());
  EXPECT_FALSE(picked->has_value());
}

TEST_F(GtkDialogs, WindowRequestsReachTheMainWindowOrFailWhenItIsGone) {
  GtkWindow** slot = &window_;
  GtkMainWindowControl control(main_thread_, [slot] { return *slot; });
  // The three calls run one after another on the worker, and each needs the main thread; finish()
  // supplies the turns of the loop.
  auto worker = std::async(std::launch::async, [&] {
    bool exists = control.main_window_exists();
    Status attention = control.request(MainWindowRequest::kRequestCriticalAttention);
    Status above = control.request(MainWindowRequest::kKeepAbove);
    return std::make_tuple(exists, attention.ok(), above.ok());
  });
  auto [exists, attention, above] = finish(worker);
  EXPECT_TRUE(exists);
  EXPECT_TRUE(attention);
  EXPECT_TRUE(above);
  // Read back from the window itself: an ok status alone would not show that the request had
  // reached it.
  EXPECT_TRUE(gtk_window_get_urgency_hint(window_));

  // The control was built while the window existed and is used again unchanged, which shows that
  // it looks the window up for each request.
  gtk_widget_destroy(GTK_WIDGET(window_));
  window_ = nullptr;
  auto gone = std::async(std::launch::async, [&] {
    return std::make_pair(control.main_window_exists(), control.request(MainWindowRequest::kFocus));
  });
  auto [still_exists, focus] = finish(gone);
  EXPECT_FALSE(still_exists);
  ASSERT_FALSE(focus.ok());
  EXPECT_EQ(focus.error().code, "main_window_unavailable");
}

}  // namespace
}  // namespace zarim
