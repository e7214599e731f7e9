#!/usr/bin/python3
"""The client's window as a screen reader meets it, through AT-SPI itself.

atspi_walk.py <vant_atspi_app> [dump file]

Runs the window (tests/screens/atspi_app.cpp) and, with AT-SPI alone (pyatspi), goes from the
introduction through registration, payment, connect and disconnect, a lost tunnel, a failed
connect, renewal and sign-out: every press is the control's "Press" action, every text typed
goes in through the keyboard the way assistive technology types. On each screen it writes what a
screen reader finds there (the accessible tree) and checks what matters on it; every message is
checked to be announced as it appears (an alert that comes into view). Run it inside its own
D-Bus session under an X server, with the Qt accessibility bridge on (atspi-session.sh). It
fails when AT-SPI cannot be reached: a screen reader could not reach the client either.
"""

import subprocess
import sys
import time

try:
    import pyatspi
    from gi.repository import GLib
except ImportError as error:  # the test needs them: a missing package is a failure
    print(f"FAIL: pyatspi is not available ({error}); install python3-pyatspi and at-spi2-core")
    sys.exit(1)

WAIT = 15.0  # seconds: the longest any step may take before the walk fails

failures = []
dump_lines = []
announced = []  # (role, name) of every alert that came into view or changed its text


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAIL: {what}")
    return condition


def pump(seconds=0.0):
    """Lets AT-SPI events arrive for `seconds`."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while True:
        while context.pending():
            context.iteration(False)
        if time.monotonic() >= end:
            return
        time.sleep(0.02)


def until(condition, what, timeout=WAIT):
    """Waits (bounded) until `condition()` holds; records a failure when it never does."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        pump(0.05)
        try:
            if condition():
                return True
        except Exception:  # the tree changes under the walk: ask again
            pass
    return check(False, f"timed out waiting for {what}")


def on_event(event):
    try:
        role = event.source.getRoleName()
        if role != "alert":
            return
        if event.type.startswith("object:state-changed:showing") and event.detail1:
            announced.append(event.source.name)
        elif event.type.startswith("object:property-change:accessible-name") and event.source.getState().contains(
                pyatspi.STATE_SHOWING):
            announced.append(str(event.any_data or event.source.name))
    except Exception:
        pass


def states(node):
    s = node.getState()
    names = []
    if not s.contains(pyatspi.STATE_ENABLED) or not s.contains(pyatspi.STATE_SENSITIVE):
        names.append("недоступна")
    for state, name in ((pyatspi.STATE_FOCUSED, "фокус"), (pyatspi.STATE_SELECTED, "выбрана"),
                        (pyatspi.STATE_CHECKED, "отмечена")):
        if s.contains(state):
            names.append(name)
    return names


def actions(node):
    try:
        action = node.queryAction()
    except NotImplementedError:
        return []
    return [action.getName(i) for i in range(action.nActions)]


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def walk(node):
    """The showing nodes below `node`, depth first."""
    for child in node:
        if child is None or not showing(child):
            continue
        yield child
        yield from walk(child)


def nodes(app):
    return [n for window in app for n in walk(window)]


def find(app, role, name):
    for n in nodes(app):
        if n.getRoleName() == role and n.name == name:
            return n
    return None


def has(app, role, name):
    return find(app, role, name) is not None


def dump(app, title):
    """What a screen reader finds on the screen: role, name, description, states."""
    lines = [f"== {title}"]

    def visit(node, depth):
        for child in node:
            if child is None or not showing(child):
                continue
            role = child.getRoleName()
            line = f"{'  ' * depth}{role}"
            if child.name:
                line += f" «{child.name}»"
            if child.description:
                line += f" — {child.description}"
            flags = states(child)
            if flags:
                line += f" [{', '.join(flags)}]"
            if "Press" in actions(child):
                line += " (Press)"
            # Containers without a name of their own are left out; their content is not.
            if child.name or role not in ("filler", "panel", "unknown", "frame"):
                lines.append(line)
                visit(child, depth + 1)
            else:
                visit(child, depth)

    for window in app:
        visit(window, 0)
    dump_lines.extend(lines + [""])
    print("\n".join(lines))
    # Nothing a reader meets is nameless or of an unknown role.
    for n in nodes(app):
        role = n.getRoleName()
        check(role != "unknown" or not n.name, f"{title}: «{n.name}» has the role unknown")
        if role in ("push button", "page tab", "text", "password text"):
            check(bool(n.name), f"{title}: a {role} without a name")


def press(app, role, name):
    """The control's "Press" action, as a screen reader's "activate" or switch access does it."""
    node = None
    until(lambda: find(app, role, name) is not None, f"{role} «{name}»")
    node = find(app, role, name)
    if node is None:
        return False
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    if not check("Press" in names, f"«{name}» offers no Press action ({names})"):
        return False
    return action.doAction(names.index("Press"))


def type_into(app, role, name, text):
    """Focuses the field through AT-SPI and types into it with synthesized key events."""
    node = find(app, role, name)
    if not check(node is not None, f"no {role} «{name}»"):
        return
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    check("SetFocus" in names, f"«{name}» cannot be focused by action")
    action.doAction(names.index("SetFocus"))
    until(lambda: node.getState().contains(pyatspi.STATE_FOCUSED), f"focus in «{name}»")
    for ch in text:
        pyatspi.Registry.generateKeyboardEvent(ord(ch), None, pyatspi.KEY_SYM)
        pump(0.02)


def heard(text, client=None):
    """Waits until `text` was announced (an alert came into view with it); with `client`, the
    message bar then lets the message go (the next one comes on)."""
    result = until(lambda: text in announced, f"the announcement «{text}» (heard: {announced})")
    if client:
        client.tell("release")
    return result


class App:
    def __init__(self, path):
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        if line != "ready":
            raise SystemExit(f"FAIL: the window did not start ({line!r})")

    def tell(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        check(answer == f"ok {command}", f"the window did not take {command!r} ({answer!r})")

    def close(self):
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.flush()
            self.process.wait(timeout=10)
        except Exception:
            self.process.kill()


def find_application(pid):
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:
                pass
        pump(0.1)
    return None


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    dump_file = sys.argv[2] if len(sys.argv) > 2 else None
    # Listening before the client starts: its bridge asks the registry once, at start, which
    # events anyone listens to (a listener that comes later may not be told in time).
    pyatspi.Registry.registerEventListener(on_event, "object:state-changed:showing",
                                           "object:property-change:accessible-name")
    pump(0.2)
    client = App(sys.argv[1])
    try:
        app = find_application(client.process.pid)
        if app is None:
            print("FAIL: the client is not on the accessibility bus: AT-SPI cannot be reached")
            return 1
        walk_through(app, client)
    finally:
        client.close()
        if dump_file:
            with open(dump_file, "w", encoding="utf-8") as out:
                out.write("\n".join(dump_lines))
    if failures:
        print(f"\n{len(failures)} failure(s):\n  " + "\n  ".join(failures))
        return 1
    print("\nOK")
    return 0


def walk_through(app, client):
    # The introduction: the slide's text, the buttons by their Russian names.
    until(lambda: has(app, "push button", "ДАЛЕЕ"), "the introduction")
    dump(app, "Введение, слайд 1")
    check(has(app, "heading", "Весь интернет. Без компромиссов."), "slide 1's title is not in the tree")
    check(has(app, "label", "Зарубежные сервисы без лишних настроек — одним нажатием."),
          "slide 1's text is not in the tree")
    press(app, "push button", "ДАЛЕЕ")
    until(lambda: has(app, "heading", "Умный split-tunnel Просто работает"), "slide 2 after Press on ДАЛЕЕ")
    dump(app, "Введение, слайд 2")
    press(app, "push button", "Пропустить")
    until(lambda: has(app, "page tab list", "Вход или регистрация"), "the sign-in screen after Press on Пропустить")

    # Sign-in: the tabs are selected by their action; the fields have names.
    dump(app, "Вход")
    check(find(app, "page tab", "Вход") is not None and "выбрана" in states(find(app, "page tab", "Вход")),
          "the sign-in tab is not reported selected")
    check(has(app, "password text", "Пароль"), "the password field has no name")
    press(app, "page tab", "Регистрация")
    until(lambda: has(app, "push button", "СОЗДАТЬ АККАУНТ"), "the registration form after Press on its tab")
    check("выбрана" in states(find(app, "page tab", "Регистрация")), "the registration tab is not reported selected")
    # Empty fields: the form says what is missing, in the fields' descriptions.
    press(app, "push button", "СОЗДАТЬ АККАУНТ")
    until(lambda: find(app, "text", "Логин").description != "", "the login field's error")
    type_into(app, "text", "Логин", "alice")
    type_into(app, "password text", "Пароль", "secret")
    password = find(app, "password text", "Пароль")
    check(password.queryText().getText(0, -1) == "●" * 6, "the password field hands out its text")
    # The first registration is refused: the refusal is announced.
    press(app, "push button", "СОЗДАТЬ АККАУНТ")
    heard("Логин уже занят", client)
    dump(app, "Регистрация, отказ сервера")
    press(app, "push button", "СОЗДАТЬ АККАУНТ")

    # Home without a subscription: the round button is there but disabled; BUY has its name.
    until(lambda: has(app, "push button", "Купить подписку"), "the home pane after registration")
    dump(app, "Главная, без подписки")
    button = find(app, "push button", "Подключить VPN")
    check(button is not None and "недоступна" in states(button), "the disabled round button is not reported so")
    check(has(app, "status bar", "Нет подписки"), "the status chip is not a status bar with the state")
    check(has(app, "label", "Аккаунт: ALICE"), "the login is not in the tree")
    press(app, "push button", "Купить подписку")
    until(lambda: has(app, "push button", "ОПЛАТИТЬ"), "the subscription pane after Press on BUY")
    dump(app, "Подписка")
    check(has(app, "label", "Цена: 149 ₽ в месяц"), "the price is not in the tree")
    press(app, "push button", "ОПЛАТИТЬ")
    heard("Подписка активирована", client)

    # Home with a subscription: the round button's Press connects, and its name follows.
    until(lambda: has(app, "push button", "Подключить VPN") and "недоступна" not in states(
        find(app, "push button", "Подключить VPN")), "the round button enabled after payment")
    dump(app, "Главная, подписка активна")
    check(has(app, "label", "Подписка: до 14.01.2027"), "the subscription's state is not in the tree")
    press(app, "push button", "Подключить VPN")
    until(lambda: has(app, "status bar", "Защищено"), "PROTECTED after Press on the round button")
    until(lambda: has(app, "push button", "Отключить VPN"), "the round button named for disconnecting")
    dump(app, "Главная, подключено")
    press(app, "push button", "Отключить VPN")
    until(lambda: has(app, "status bar", "Готово к подключению"), "READY TO CONNECT after Press to disconnect")

    # The tunnel vanishes while up: "Соединение прервано" is announced.
    press(app, "push button", "Подключить VPN")
    until(lambda: has(app, "status bar", "Защищено"), "PROTECTED again")
    client.tell("vanish")
    heard("Соединение прервано", client)
    until(lambda: has(app, "status bar", "Готово к подключению"), "READY TO CONNECT after the tunnel went")

    # A failed connect: the error line under the round button is announced.
    client.tell("fail-start")
    press(app, "push button", "Подключить VPN")
    until(lambda: any(n.getRoleName() == "alert" for n in nodes(app)), "the error line under the round button")
    error_line = next(n.name for n in nodes(app) if n.getRoleName() == "alert")
    dump(app, "Главная, ошибка подключения")
    heard(error_line, client)

    # Settings: renewal off by its Russian name, then sign-out.
    press(app, "push button", "Настройки")
    until(lambda: has(app, "push button", "Отключить автопродление"), "the settings pane after Press on its tile")
    dump(app, "Настройки")
    check(has(app, "label", "Подписка активна, автопродление включено"), "the subscription state is not in the tree")
    press(app, "push button", "Отключить автопродление")
    heard("Автопродление отключено", client)
    until(lambda: has(app, "label", "Подписка активна, автопродление отключено"), "renewal reported off")
    press(app, "push button", "Выйти из аккаунта")
    until(lambda: has(app, "page tab list", "Вход или регистрация"), "the sign-in screen after sign-out")


if __name__ == "__main__":
    sys.exit(main())
