/*
 * Keeps the X CLIPBOARD selection on a private thread and window, so other applications can fetch
 * what we offer while the caller blocks. Each public method checks for a display, then runs its
 * work on that thread through `thread.call`, and all selection state is touched only there. Writes
 * merge representations into `offered` and take ownership with a server timestamp. Requests from
 * other clients are answered from `offered`, and large answers are sent in pieces. Reads either
 * answer from `offered` or convert the selection into a property of our window and wait for the
 * owner's reply. The change counter rises for our own writes and for owner changes reported by
 * XFixes.
 */
#include "Platform/Desktop/ClipboardPasteboard.hpp"

#include "Platform/Desktop/XEventThread.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <climits>
#include <map>
#include <set>

namespace platform::desktop {

using platform::app::PasteboardItem;
namespace pasteboardtype = platform::app::pasteboardtype;

namespace {

using Bytes = std::vector<uint8_t>;
using Representations = std::vector<std::pair<std::string, Bytes>>;

constexpr const char* utf8Target = "UTF8_STRING";

/// UTF-8 to Latin-1, characters outside it as "?".
Bytes latin1FromUtf8(const std::string& s) {
  // Two-byte sequences are decoded. A lead byte of 0xF0 or more skips four bytes, and one of 0xE0
  // or more skips three; each such sequence becomes a single "?". For example, "é" (C3 A9) gives
  // ((0x03 << 6) | 0x29) = 0xE9, and "€" (three bytes) gives "?".
  Bytes out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    }
    out.push_back(cp <= 0xFF && len <= 2 ? static_cast<uint8_t>(cp) : '?');
    i += len;
  }
  return out;
}

std::string utf8FromLatin1(const Bytes& b) {
  std::string out;
  // Each byte is one code point. Bytes below 0x80 pass through, and the rest become two bytes, so
  // 0xE9 gives 0xC3 0xA9.
  for (uint8_t c : b) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

/// The targets that say something about the selection rather than hold content.
bool isMetaTarget(const std::string& name) {
  static const std::set<std::string> meta{"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE",
                                          "INSERT_SELECTION", "INSERT_PROPERTY", "_GTK_TEXT_BUFFER_CONTENTS"};
  // An empty name also counts, and `name(None)` returns one.
  return name.empty() || meta.contains(name);
}

}  // namespace

struct ClipboardPasteboard::Impl {
  XEventThread thread;
  // This is the limit on each wait for another owner. An incremental read restarts it for every
  // piece.
  std::chrono::milliseconds readTimeout;
  Window window = 0;
  // These atoms are interned once in `start()` and are only valid after it succeeds.
  Atom clipboard = 0, targets = 0, timestamp = 0, incr = 0, transferProperty = 0, timeProperty = 0, atomType = 0;
  int fixesEventBase = -1;
  size_t chunkSize = 0;

  // Served and changed on the thread only.
  bool owned = false;
  Time ownedSince = CurrentTime;
  Representations offered;
  // This counts our own takings that XFixes will still report. Without it, one write would raise
  // `changes` twice: once in `write` and again when the notification arrives.
  int pendingOwnNotifies = 0;
  struct Outgoing {
    Bytes data;
    Atom type = 0;
    size_t sent = 0;
  };
  std::map<std::pair<Window, Atom>, Outgoing> outgoing;  // incremental transfers by (requestor, property)

  // It is atomic because `changeCount` reads it outside the thread.
  std::atomic<int64_t> changes{0};

  Display* display() { return thread.connection().display(); }
  Atom atom(const std::string& name) { return XInternAtom(display(), name.c_str(), False); }
  std::string name(Atom a) {
    if (a == None) return {};
    char* n = XGetAtomName(display(), a);
    std::string s = n ? n : "";
    if (n) XFree(n);
    return s;
  }

  bool start() {
    Display* d = display();
    if (!d) return false;
    window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    // Property changes on our own window bring the server timestamp in `serverTime` and the
    // incremental pieces in `fetch`.
    XSelectInput(d, window, PropertyChangeMask);
    clipboard = atom("CLIPBOARD");
    targets = atom("TARGETS");
    timestamp = atom("TIMESTAMP");
    incr = atom("INCR");
    atomType = XA_ATOM;
    transferProperty = atom("PARLOWEN_CLIPBOARD");
    timeProperty = atom("PARLOWEN_TIME");
    int errorBase = 0;
    if (XFixesQueryExtension(d, &fixesEventBase, &errorBase)) {
      XFixesSelectSelectionInput(d, window, clipboard,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    } else {
      // A value of -1 turns off the XFixes branch of `onEvent`. The change count then moves only
      // for our own writes.
      fixesEventBase = -1;
    }
    long maxRequest = XExtendedMaxRequestSize(d);
    if (maxRequest == 0) maxRequest = XMaxRequestSize(d);
    // Requests are counted in 4-byte units; stay well inside, and keep single
    // replies modest so that big contents go incrementally.
    chunkSize = std::min<size_t>(static_cast<size_t>(maxRequest) * 4 - 1024, 256 * 1024);
    // Sync before the thread starts reading, so the window and selection input exist on the server
    // by then.
    XSync(d, False);
    thread.start([this](XEvent& e) { onEvent(e); });
    return true;
  }

  // ---- serving

  void onEvent(XEvent& e) {
    if (e.type == SelectionRequest) {
      serve(e.xselectionrequest);
    } else if (e.type == SelectionClear && e.xselectionclear.selection == clipboard) {
      // A loss that refreshOwnership() already saw may arrive after we took
      // the selection again: only a loss later than our taking counts.
      if (owned && ownedSince != CurrentTime && e.xselectionclear.time != CurrentTime &&
          e.xselectionclear.time < ownedSince)
        return;
      owned = false;
      offered.clear();
    } else if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
      continueTransfer(e.xproperty.window, e.xproperty.atom);
    } else if (fixesEventBase >= 0 && e.type == fixesEventBase + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(e);
      if (n.selection != clipboard) return;
      if (n.subtype == XFixesSetSelectionOwnerNotify && n.owner == window && pendingOwnNotifies > 0) {
        --pendingOwnNotifies;  // our own write, counted when it was made
        return;
      }
      // Any other owner change, window destruction or client close for CLIPBOARD counts as one
      // change.
      ++changes;
    }
  }

  void reply(const XSelectionRequestEvent& r, Atom property) {
    XEvent n{};
    n.xselection.type = SelectionNotify;
    n.xselection.display = r.display;
    n.xselection.requestor = r.requestor;
    n.xselection.selection = r.selection;
    n.xselection.target = r.target;
    n.xselection.property = property;
    n.xselection.time = r.time;
    // The requestor may already be gone, so errors from the send are trapped rather than left to
    // the default handler.
    XErrorTrap trap(display());
    XSendEvent(display(), r.requestor, False, NoEventMask, &n);
    trap.sync();
  }

  void serve(const XSelectionRequestEvent& r) {
    Display* d = display();
    const Atom property = r.property == None ? r.target : r.property;  // obsolete clients name no property
    if (!owned || r.selection != clipboard || r.owner != window ||
        (r.time != CurrentTime && ownedSince != CurrentTime && r.time < ownedSince)) {
      reply(r, None);
      return;
    }
    XErrorTrap trap(d);
    if (r.target == targets) {
      // TARGETS and TIMESTAMP are always listed, followed by every offered type. For text this
      // includes the "TEXT" entry that `setString` adds.
      std::vector<Atom> list{targets, timestamp};
      for (const auto& [type, data] : offered) list.push_back(atom(type));
      XChangeProperty(d, r.requestor, property, atomType, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
    } else if (r.target == timestamp) {
      // Format-32 data is passed to Xlib as an array of longs, so the value goes through a long.
      const long t = static_cast<long>(ownedSince);
      XChangeProperty(d, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&t), 1);
    } else {
      std::string target = name(r.target);
      Atom type = r.target;
      if (target == "TEXT") {
        target = utf8Target;  // the owner chooses the encoding of TEXT
        type = atom(utf8Target);
      }
      const Bytes* data = nullptr;
      for (const auto& [t, bytes] : offered)
        if (t == target) data = &bytes;
      // The trap is synced before replying, so errors from the `name`/`atom` requests are
      // collected here and not mixed into the reply's own trap.
      if (!data) {
        trap.sync();
        reply(r, None);
        return;
      }
      if (data->size() > chunkSize) {
        // Too big for one reply: announce an incremental transfer and send
        // it piece by piece as the requestor deletes the property.
        XSelectInput(d, r.requestor, PropertyChangeMask);
        const long size = static_cast<long>(data->size());
        XChangeProperty(d, r.requestor, property, incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        // The data is copied, so a later write or clear does not change a transfer already in
        // progress. A new request on the same (requestor, property) replaces the old entry.
        outgoing[{r.requestor, property}] = Outgoing{*data, type, 0};
      } else {
        XChangeProperty(d, r.requestor, property, type, 8, PropModeReplace, data->data(),
                        static_cast<int>(data->size()));
      }
    }
    // If any property write failed, the requestor is told the conversion failed instead of being
    // pointed at a missing property.
    const bool failed = trap.sync() != 0;
    reply(r, failed ? None : property);
  }

  void continueTransfer(Window requestor, Atom property) {
    auto it = outgoing.find({requestor, property});
    // Deletions on our own window, or on properties with no transfer, are ignored here.
    if (it == outgoing.end()) return;
    Outgoing& o = it->second;
    const size_t n = std::min(chunkSize, o.data.size() - o.sent);
    XErrorTrap trap(display());
    XChangeProperty(display(), requestor, property, o.type, 8, PropModeReplace, o.data.data() + o.sent,
                    static_cast<int>(n));
    o.sent += n;
    // The last piece is the empty one.
    if (n == 0 || trap.sync() != 0) {
      if (n == 0) XSelectInput(display(), requestor, NoEventMask);
      outgoing.erase(it);
    }
  }

  // ---- owning

  Time serverTime() {
    Display* d = display();
    // An empty append changes nothing but still produces a PropertyNotify, and that event carries
    // the current server time.
    XChangeProperty(d, window, timeProperty, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent e;
    const bool got = thread.waitForEvent(
        [&](XEvent& ev) {
          return ev.type == PropertyNotify && ev.xproperty.window == window && ev.xproperty.atom == timeProperty;
        },
        std::chrono::steady_clock::now() + std::chrono::seconds(2), &e);
    // If nothing arrives within 2 seconds, CurrentTime is used. The timestamp checks in `onEvent`
    // and `serve` skip CurrentTime.
    return got ? e.xproperty.time : CurrentTime;
  }

  bool acquire() {
    Display* d = display();
    const Time t = serverTime();
    XSetSelectionOwner(d, clipboard, window, t);
    // The server may refuse the taking, for example because another owner holds a later timestamp,
    // so ownership is confirmed by asking.
    if (XGetSelectionOwner(d, clipboard) != window) return false;
    if (fixesEventBase >= 0) ++pendingOwnNotifies;
    owned = true;
    ownedSince = t;
    return true;
  }

  /// Our own write: takes the selection when we do not hold it.
  bool write(const Representations& reps, bool replace) {
    // Refresh first, so content left from a lost ownership is not merged into the new offer.
    refreshOwnership();
    if (replace) offered.clear();
    for (const auto& [type, data] : reps) {
      bool found = false;
      for (auto& o : offered) {
        if (o.first == type) {
          o.second = data;
          found = true;
        }
      }
      if (!found) offered.emplace_back(type, data);
    }
    if (!owned && !acquire()) {
      // A failed taking leaves nothing offered, so later reads do not report content no one
      // serves.
      offered.clear();
      return false;
    }
    ++changes;
    return true;
  }

  // ---- reading another owner's data

  std::optional<std::pair<Atom, Bytes>> readProperty() {
    Display* d = display();
    Bytes out;
    Atom type = None;
    long offset = 0;  // in 32-bit units, as the server counts
    for (;;) {
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, window, transferProperty, offset, 1 << 20, False, AnyPropertyType, &type, &format,
                             &count, &after, &data) != Success) {
        return std::nullopt;
      }
      if (data) {
        // Xlib hands format-32 items as longs.
        const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
        out.insert(out.end(), data, data + count * unit);
        XFree(data);
      }
      if (after == 0 || count == 0) break;
      // The offset counts in 32-bit units. For format 8, 8192 bytes advance it by 2048. For format
      // 32, `count` items are already that many units, even though Xlib delivered them as longs.
      offset += static_cast<long>(format == 32 ? count : count * static_cast<unsigned long>(format / 8) / 4);
    }
    // The delete also serves as the acknowledgement an incremental owner waits for before sending
    // each next piece.
    XDeleteProperty(d, window, transferProperty);
    return std::make_pair(type, std::move(out));
  }

  std::optional<Bytes> fetch(Atom target) {
    Display* d = display();
    // The property is cleared first, so a value left over from an earlier read cannot be taken as
    // this reply.
    XDeleteProperty(d, window, transferProperty);
    XConvertSelection(d, clipboard, target, transferProperty, window, CurrentTime);
    XEvent e;
    auto deadline = std::chrono::steady_clock::now() + readTimeout;
    if (!thread.waitForEvent(
            [&](XEvent& ev) {
              return ev.type == SelectionNotify && ev.xselection.requestor == window &&
                     ev.xselection.selection == clipboard && ev.xselection.target == target;
            },
            deadline, &e)) {
      return std::nullopt;
    }
    // A property of None means the owner refused or cannot convert to this target.
    if (e.xselection.property == None) return std::nullopt;
    auto first = readProperty();  // deleting it tells an incremental owner to begin
    if (!first) return std::nullopt;
    if (first->first != incr) return std::move(first->second);
    Bytes all;
    for (;;) {
      deadline = std::chrono::steady_clock::now() + readTimeout;
      if (!thread.waitForEvent(
              [&](XEvent& ev) {
                return ev.type == PropertyNotify && ev.xproperty.window == window &&
                       ev.xproperty.atom == transferProperty && ev.xproperty.state == PropertyNewValue;
              },
              deadline)) {
        return std::nullopt;
      }
      auto piece = readProperty();
      if (!piece) return std::nullopt;
      // A zero-length piece marks the end of an incremental transfer.
      if (piece->second.empty()) return all;
      all.insert(all.end(), piece->second.begin(), piece->second.end());
    }
  }

  std::vector<std::string> ownerTargets() {
    const auto list = fetch(targets);
    std::vector<std::string> out;
    if (!list) return out;
    // `readProperty` keeps format-32 items as longs, so the list is read back in the same width.
    const auto* atoms = reinterpret_cast<const long*>(list->data());
    const size_t n = list->size() / sizeof(long);
    for (size_t i = 0; i < n; ++i) {
      const std::string t = name(static_cast<Atom>(atoms[i]));
      // TEXT and COMPOUND_TEXT are left out, because the concrete encodings are fetched instead.
      // Duplicate names are kept once, in first-seen order.
      if (!isMetaTarget(t) && t != "TEXT" && t != "COMPOUND_TEXT") {
        bool seen = false;
        for (const auto& o : out) seen = seen || o == t;
        if (!seen) out.push_back(t);
      }
    }
    return out;
  }

  bool someoneOwns() { return XGetSelectionOwner(display(), clipboard) != None; }

  /// Another client may have taken the selection while its SelectionClear is
  /// still queued: the server, not our last belief, says whether we own it,
  /// so a read never returns our stale content and a write is never lost.
  void refreshOwnership() {
    if (owned && XGetSelectionOwner(display(), clipboard) != window) {
      owned = false;
      offered.clear();
    }
  }
};

ClipboardPasteboard::ClipboardPasteboard(std::chrono::milliseconds readTimeout) : impl_(std::make_unique<Impl>()) {
  impl_->readTimeout = readTimeout;
  impl_->start();
}

ClipboardPasteboard::~ClipboardPasteboard() {
  // The thread stops before the window is destroyed, so no event handler runs against a window
  // that no longer exists.
  impl_->thread.stop();
  if (impl_->display() && impl_->window) XDestroyWindow(impl_->display(), impl_->window);
}

bool ClipboardPasteboard::connected() const { return impl_->display() != nullptr; }

int64_t ClipboardPasteboard::changeCount() const {
  // Take in the changes the server has already announced.
  if (connected()) impl_->thread.call([this] { impl_->thread.drain(); });
  return impl_->changes;
}

int64_t ClipboardPasteboard::clearContents() {
  if (!connected()) return impl_->changes;
  // Clearing takes the selection with nothing offered, rather than giving it up.
  impl_->thread.call([this] { impl_->write({}, true); });
  return impl_->changes;
}

bool ClipboardPasteboard::setString(const std::string& text, const std::string& type) {
  if (!connected()) return false;
  Representations reps;
  const Bytes utf8(text.begin(), text.end());
  if (type == pasteboardtype::string) {
    // The text is offered under four targets. STRING holds a Latin-1 copy in which characters
    // outside Latin-1 become "?".
    reps = {{utf8Target, utf8}, {pasteboardtype::string, utf8}, {"STRING", latin1FromUtf8(text)}, {"TEXT", utf8}};
  } else {
    reps = {{type, utf8}};
  }
  bool ok = false;
  // Without `replace`, types we already offer stay alongside the new ones.
  impl_->thread.call([&] { ok = impl_->write(reps, false); });
  return ok;
}

std::optional<std::string> ClipboardPasteboard::string(const std::string& type) const {
  if (!connected()) return std::nullopt;
  std::optional<std::string> out;
  impl_->thread.call([&] {
    auto& i = *impl_;
    const auto asText = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    i.refreshOwnership();
    // While we own the selection, the answer comes from `offered` without a round trip. A type we
    // don't offer gives nullopt, even though text is also stored under other names.
    if (i.owned) {
      for (const auto& [t, data] : i.offered)
        if (t == type) out = asText(data);
      return;
    }
    if (!i.someoneOwns()) return;
    if (type != pasteboardtype::string) {
      if (auto b = i.fetch(i.atom(type))) out = asText(*b);
      return;
    }
    // For the default type, candidates are tried in order: UTF8_STRING, then the type's own name,
    // then STRING decoded from Latin-1. Each failed candidate can cost up to `readTimeout`.
    for (const char* t : {utf8Target, pasteboardtype::string}) {
      if (auto b = i.fetch(i.atom(t))) {
        out = asText(*b);
        return;
      }
    }
    if (auto b = i.fetch(XA_STRING)) out = utf8FromLatin1(*b);
  });
  return out;
}

std::vector<PasteboardItem> ClipboardPasteboard::items() const {
  if (!connected()) return {};
  std::vector<PasteboardItem> out;
  impl_->thread.call([&] {
    auto& i = *impl_;
    PasteboardItem item;
    i.refreshOwnership();
    if (i.owned) {
      for (const auto& [t, data] : i.offered)
        if (t != "TEXT") item.setData(t, data);
    } else if (i.someoneOwns()) {
      // Each target is fetched on its own. A target that fails is left out and does not discard
      // the others.
      for (const auto& t : i.ownerTargets())
        if (auto b = i.fetch(i.atom(t))) item.setData(t, std::move(*b));
    }
    // An empty clipboard, or one where every fetch failed, gives no items rather than an empty
    // one.
    if (!item.representations.empty()) out.push_back(std::move(item));
  });
  return out;
}

bool ClipboardPasteboard::writeItems(const std::vector<PasteboardItem>& items) {
  if (!connected()) return false;
  Representations reps;
  for (const auto& item : items)
    for (const auto& r : item.representations) {
      bool seen = false;
      for (const auto& have : reps) seen = seen || have.first == r.first;
      if (!seen) reps.push_back(r);  // the first item's content wins a type offered twice
    }
  bool ok = false;
  impl_->thread.call([&] { ok = impl_->write(reps, false); });
  return ok;
}

}  // namespace platform::desktop
