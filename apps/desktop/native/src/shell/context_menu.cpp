/*
 * Prunes a WebKit context menu in place, keeping the listed stock actions and the separators that
 * still divide something. One pass copies the item pointers, and a second removes items while
 * tracking what remains, since the separator decisions depend on the survivors.
 */
#include "shell/context_menu.h"

#include <algorithm>
#include <array>
#include <vector>

namespace desk {

namespace {

// This is an allow list: a stock action missing here disappears from the menu, including one that
// a newer WebKit adds.
constexpr std::array kKept = {
    WEBKIT_CONTEXT_MENU_ACTION_CUT,
    WEBKIT_CONTEXT_MENU_ACTION_COPY,
    WEBKIT_CONTEXT_MENU_ACTION_PASTE,
    WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
    WEBKIT_CONTEXT_MENU_ACTION_DELETE,
    WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
    WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
    WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD,
    WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
    WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
    WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
    WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
    WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
    WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
    WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
    WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR,
    WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
};

// Separators pass here, and the caller decides whether each is still needed. Items without a stock
// action report the custom action, which is not listed, so they are dropped.
bool kept(WebKitContextMenuItem* item) {
  if (webkit_context_menu_item_is_separator(item)) return true;
  const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
  return std::ranges::find(kKept, action) != kKept.end();
}

}  // namespace

void keep_editing_items(WebKitContextMenu* menu) {
  // The list is copied first: removing items changes the menu's own list.
  std::vector<WebKitContextMenuItem*> items;
  for (GList* link = webkit_context_menu_get_items(menu); link != nullptr; link = link->next) {
    items.push_back(WEBKIT_CONTEXT_MENU_ITEM(link->data));
  }
  std::vector<WebKitContextMenuItem*> left;
  for (WebKitContextMenuItem* item : items) {
    const bool separator = webkit_context_menu_item_is_separator(item);
    // Compares with the last survivor, not the original neighbour: in Cut, separator, Reload,
    // separator, Copy, Reload goes, so the second separator follows the first and goes too.
    const bool after_separator =
        left.empty() || webkit_context_menu_item_is_separator(left.back());
    if (!kept(item) || (separator && after_separator)) {
      webkit_context_menu_remove(menu, item);
    } else {
      left.push_back(item);
    }
  }
  // The loop never keeps two separators in a row, so at most one can trail and a single removal is
  // enough.
  if (!left.empty() && webkit_context_menu_item_is_separator(left.back())) {
    webkit_context_menu_remove(menu, left.back());
  }
}

}  // namespace desk
