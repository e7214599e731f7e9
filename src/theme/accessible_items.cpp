/*
 * Wraps the accessibility interfaces of Qt Quick controls and text inputs to correct what they
 * report. A factory registered with QAccessible first obtains the interface that the other
 * factories make, then puts a wrapper around it. The wrapper forwards most queries, but works out
 * the enabled state from the item and answers for password fields itself. For those it also serves
 * as the text interface, handing out bullets while cursor, selection and geometry calls still go
 * to the wrapped one.
 */
#include "theme/accessible_items.h"

#include <QAccessible>
#include <QPointer>
#include <QQuickItem>

namespace vant {

namespace {

// Set while Qt Quick's own interface of an item is being made (see mendedFactory).
bool makingInner = false;

// Qt Quick's interface of a control or text input, with its state and a password field's name
// and text mended.
class MendedItem final : public QAccessibleInterface, public QAccessibleTextInterface {
public:
    // Asking for the inner interface's id also registers it in QAccessible's cache, which then
    // owns it. The id is kept so that the destructor can remove it through the cache; deleting the
    // pointer directly would leave a stale entry there.
    MendedItem(QQuickItem* item, QAccessibleInterface* inner)
        : _item(item), _inner(inner), _innerId(QAccessible::uniqueId(inner))
    {
        // Qt Quick announces no change of a control's enabled state.
        QObject::connect(item, &QQuickItem::enabledChanged, item, [item] {
            // In a state change event the set flags name which states changed, not their new
            // values. The same two flags are therefore right for both enabling and disabling, and
            // a screen reader asks state() for the current values.
            QAccessible::State changed;
            changed.disabled = true;
            changed.focusable = true;
            QAccessibleStateChangeEvent event(item, changed);
            QAccessible::updateAccessibility(&event);
        });
    }
    // Qt Quick's interface is in the cache under its own id: it goes with this one.
    ~MendedItem() override { QAccessible::deleteAccessibleInterface(_innerId); }
    MendedItem(const MendedItem&) = delete;
    MendedItem& operator=(const MendedItem&) = delete;

    // The item may be destroyed before this interface. The QPointer is then null and is tested
    // first, so the inner interface is not asked about a dead item.
    bool isValid() const override { return _item && _inner->isValid(); }
    QObject* object() const override { return _item; }
    QWindow* window() const override { return _inner->window(); }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation match) const override
    {
        return _inner->relations(match);
    }
    QAccessibleInterface* focusChild() const override { return _inner->focusChild(); }
    QAccessibleInterface* childAt(int x, int y) const override { return _inner->childAt(x, y); }
    QAccessibleInterface* parent() const override { return _inner->parent(); }
    QAccessibleInterface* child(int index) const override { return _inner->child(index); }
    int childCount() const override { return _inner->childCount(); }
    int indexOfChild(const QAccessibleInterface* child) const override { return _inner->indexOfChild(child); }
    QRect rect() const override { return _inner->rect(); }
    QAccessible::Role role() const override { return _inner->role(); }
    void setText(QAccessible::Text t, const QString& text) override { _inner->setText(t, text); }

    QString text(QAccessible::Text t) const override
    {
        if (password()) {
            if (t == QAccessible::Name)
                return _item->property("accessibleName").toString();
            if (t == QAccessible::Value)
                return masked();
        }
        return _inner->text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = _inner->state();
        // isEnabled() is the effective value, so an item under a disabled parent is reported
        // disabled too.
        if (_item && !_item->isEnabled()) {
            state.disabled = true;
            state.focusable = false;
        }
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType t) override
    {
        // Only password fields get this object as their text interface; others receive whatever
        // the inner one offers. The check on the inner text interface also matters to the methods
        // below, which use innerText() without testing it for null.
        if (t == QAccessible::TextInterface && password() && _inner->textInterface())
            return static_cast<QAccessibleTextInterface*>(this);
        return _inner->interface_cast(t);
    }

    // A password field's text: one bullet per character, as drawn.
    QString text(int startOffset, int endOffset) const override
    {
        // The end offset is exclusive, whereas mid() takes a length: in an eight-character
        // password, offsets 2 to 5 give 5 - 2 = 3 bullets.
        return masked().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(masked().size()); }
    void selection(int index, int* startOffset, int* endOffset) const override
    {
        innerText()->selection(index, startOffset, endOffset);
    }
    int selectionCount() const override { return innerText()->selectionCount(); }
    void addSelection(int startOffset, int endOffset) override { innerText()->addSelection(startOffset, endOffset); }
    void removeSelection(int index) override { innerText()->removeSelection(index); }
    void setSelection(int index, int startOffset, int endOffset) override
    {
        innerText()->setSelection(index, startOffset, endOffset);
    }
    int cursorPosition() const override { return innerText()->cursorPosition(); }
    void setCursorPosition(int position) override { innerText()->setCursorPosition(position); }
    QRect characterRect(int offset) const override { return innerText()->characterRect(offset); }
    int offsetAtPoint(const QPoint& point) const override { return innerText()->offsetAtPoint(point); }
    void scrollToSubstring(int startIndex, int endIndex) override { innerText()->scrollToSubstring(startIndex, endIndex); }
    QString attributes(int offset, int* startOffset, int* endOffset) const override
    {
        return innerText()->attributes(offset, startOffset, endOffset);
    }

private:
    // Asks the inner interface on each call rather than storing the answer, so the result follows
    // a field whose password state changes.
    bool password() const { return _item && _inner->state().passwordEdit; }
    QString masked() const
    {
        // Only the field's length is read, never its text. A missing item or property gives 0 and
        // so an empty string.
        return QString(_item ? _item->property("length").toInt() : 0, QChar(0x25CF));
    }
    QAccessibleTextInterface* innerText() const { return _inner->textInterface(); }

    QPointer<QQuickItem> _item;
    QAccessibleInterface* _inner;
    QAccessible::Id _innerId;
};

QAccessibleInterface* mendedFactory(const QString&, QObject* object)
{
    // The query below runs through the installed factories again, this one included. Returning
    // null during that nested call lets Qt move on to the others; without it the factory would
    // call itself endlessly.
    if (makingInner)
        return nullptr;
    auto* item = qobject_cast<QQuickItem*>(object);
    // Matching by class name covers derived types as well and needs no private Qt headers.
    if (!item || !(item->inherits("QQuickControl") || item->inherits("QQuickTextInput")))
        return nullptr;
    // Qt Quick's own interface, made by the factories installed before this one.
    makingInner = true;
    QAccessibleInterface* inner = QAccessible::queryAccessibleInterface(object);
    makingInner = false;
    return inner ? new MendedItem(item, inner) : nullptr;
}

}  // namespace

void installAccessibleItems()
{
    // Factories installed later are asked first.
    QAccessible::installFactory(mendedFactory);
}

}  // namespace vant
