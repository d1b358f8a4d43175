#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Template variables: the per-request map from variable name (case-sensitive) to text value that
// the worker, the handlers and the filters fill as a request goes on, and that pages and the
// redirector's and rewriter's replacement texts read through "@NAME@" markers. The map belongs to
// the worker serving the request and is emptied after every request. Lookups take a string_view.
struct TemplateVarHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TemplateVarMap = std::unordered_map<std::string, std::string, TemplateVarHash, std::equal_to<>>;

// Slots of the names set on every request; a name outside them is looked up.
constexpr size_t TEMPLATE_SLOT_REQUEST = 0;        // the connection's and the request's own values
constexpr size_t TEMPLATE_SLOT_CLIENT_LINES = 16;  // the client's header lines, one per line in order
constexpr size_t TEMPLATE_SLOT_SERVER_LINES = 40;  // the server's header lines, the same way
constexpr size_t TEMPLATE_SLOTS_MAX = 72;          // slots remembered per map

// The map, plus a memo of where the values of known slots live. A connection sets the same names
// request after request (the request's own values, a kept-alive server's response lines in the
// same order); the memo turns each of those lookups into one comparison of the name instead of
// hashing it. Nodes of an unordered_map stay put until erased, so the memo holds only as long as
// no entry leaves: every member that can remove one forgets it, and a copy starts without it.
class TemplateVars : public TemplateVarMap {
public:
    using TemplateVarMap::TemplateVarMap;
    TemplateVars() = default;
    TemplateVars(const TemplateVars &other) : TemplateVarMap(other) {}
    TemplateVars(TemplateVars &&other) noexcept : TemplateVarMap(std::move(other)) { other.slots.clear(); }
    TemplateVars &operator=(const TemplateVars &other) {
        slots.clear();
        TemplateVarMap::operator=(other);
        return *this;
    }
    TemplateVars &operator=(TemplateVars &&other) noexcept {
        slots.clear();
        other.slots.clear();
        TemplateVarMap::operator=(std::move(other));
        return *this;
    }
    ~TemplateVars() = default;

    void clear() noexcept {
        slots.clear();
        TemplateVarMap::clear();
    }
    template <typename... Args> auto erase(Args &&...args) {
        slots.clear();
        return TemplateVarMap::erase(std::forward<Args>(args)...);
    }
    template <typename... Args> auto extract(Args &&...args) {
        slots.clear();
        return TemplateVarMap::extract(std::forward<Args>(args)...);
    }
    void swap(TemplateVars &other) noexcept {
        slots.clear();
        other.slots.clear();
        TemplateVarMap::swap(other);
    }

    // The value of `name`, added empty when absent, as operator[] gives it. `slot` is the caller's
    // fixed place for the name: when the name last set there is `name` again, its value is found
    // without a lookup. A slot of TEMPLATE_SLOTS_MAX or more is looked up every time.
    std::string &slot_value(size_t slot, std::string_view name) {
        if (std::string *v = slot_find(slot, name)) return *v;
        return slot_bind(slot, name, name);
    }

    // For a name the caller derives from a shorter text (a header line's name): the value bound at
    // `slot` from the same `source`, or null. The caller keeps a slot to one way of deriving.
    std::string *slot_find(size_t slot, std::string_view source) {
        if (slot >= slots.size()) return nullptr;
        Slot &s = slots[slot];
        return s.value != nullptr && std::string_view(s.source) == source ? s.value : nullptr;
    }

    // The value of `name`, added empty when absent, now bound at `slot` to `source`.
    std::string &slot_bind(size_t slot, std::string_view source, std::string_view name);

private:
    struct Slot {
        std::string source;             // what the name was made from
        std::string *value = nullptr;   // in the node of the name; null: nothing bound
    };
    std::vector<Slot> slots;
};
