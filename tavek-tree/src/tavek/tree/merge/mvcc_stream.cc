#include "tavek/tree/merge/mvcc_stream.h"

namespace tavek::tree::merge {

namespace {
void own(InternalValue& v) {
  v.key.user_key.own();
  v.value.own();
}
}  // namespace

ItemStep MvccStream::take(bool back) {
  Slot& mine = back ? back_ : front_;
  Slot& other = back ? front_ : back_;
  if (mine.holds_content()) return mine.take();
  if (mine.holds_end()) return other.take_content();
  ItemStep s = back ? merge_.next_back() : merge_.next();
  if (s.ok() && !*s) return other.take_content();
  return s;
}

ItemStep MvccStream::next() {
  // Versions of one key come newest first: the head is the one to keep.
  ItemStep head = take(false);
  if (!head.ok() || !*head) return head;
  for (bool looked_ahead = false;; looked_ahead = true) {
    // An item that borrows its bytes lives through one more step of its source only.
    if (looked_ahead) own(**head);
    ItemStep following = take(false);
    if (!following.ok()) return following;
    if (!*following) {
      front_.put_end();
      break;
    }
    if ((*following)->user_key() == (*head)->user_key()) continue;
    front_.put(std::move(following));
    break;
  }
  return head;
}

ItemStep MvccStream::next_back() {
  // From the back the oldest version comes first: a tail is yielded only once the item before
  // it belongs to another key.
  for (;;) {
    ItemStep tail = take(true);
    if (!tail.ok() || !*tail) return tail;
    if (back_.empty()) back_.put(merge_.next_back());
    Slot* peeked = back_.holds_content() ? &back_ : front_.holds_content() ? &front_ : nullptr;
    if (!peeked) return tail;
    if (peeked->holds_error()) return peeked->take();
    if (Slice::compare(peeked->item().user_key(), (*tail)->user_key()) < 0) return tail;
  }
}

}  // namespace tavek::tree::merge
