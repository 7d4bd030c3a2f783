#include "shell/driver_host.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/json.hpp"

namespace shell {

void DriverHost::invoke_text(const std::string &label, std::string command,
                             Json args, TextReply reply) {
  invoke(label, std::move(command), std::move(args),
         [reply = std::move(reply)](bool ok, Json value) {
           reply(ok, util::dump_json(value));
         });
}

void DriverHost::verb_tray_click(VerbDone done) {
  App &app = host_app();
  if (!app.tray()) {
    done(util::err("there is no tray"));
    return;
  }
  app.handle_tray_icon_event(TrayIconEvent{
      TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up});
  done(OrderedJson());
}

void DriverHost::verb_tray_item(const std::string &item, VerbDone done) {
  App &app = host_app();
  auto tray = app.tray();
  if (!tray) {
    done(util::err("there is no tray"));
    return;
  }
  const auto &menu = tray->options().menu;
  if (std::none_of(menu.begin(), menu.end(),
                   [&](const TrayMenuItem &m) { return m.id == item; })) {
    done(util::err(fmt::format("unknown tray item `{}`", item)));
    return;
  }
  app.handle_tray_menu_event(item);
  done(OrderedJson());
}

void DriverHost::verb_second_launch(std::vector<std::string> args,
                                    std::string cwd, VerbDone done) {
  host_app().handle_second_launch(args, cwd);
  done(OrderedJson());
}

void DriverHost::verb_badge(VerbDone done) {
  const auto shown = host_app().badge();
  done(shown ? OrderedJson(*shown) : OrderedJson());
}

} // namespace shell
