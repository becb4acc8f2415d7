/*
 * Stores message catalogs per language tag and turns a key into finished text. Registration checks
 * the tag, then either parses the catalog into the tag's bundle or queues its text; queued texts
 * are parsed when their tag is searched or gets an eager catalog. A lookup fixes the language,
 * searches its bundle and then the others in registration order, and expands the message found.
 * Registration, lookup and reset take the mutex, and the private helpers rely on it being held, as
 * it is not recursive. Tags are compared as written, so "de-DE" and "de_DE" are separate
 * languages.
 */
#include "resources.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "langid.hpp"

namespace tolmen::resources {

namespace {

// Formats a message value by the Fluent rules; an unresolved placeable is written in
// its source form and recorded as an error.
class Formatter {
public:
    Formatter(const Bundle& bundle, const Args& args) : bundle_(bundle), args_(args) {}

    void format(const syntax::Message& message, std::string& out) {
        // The stack holds the messages being expanded, from the outermost inwards, so that
        // reference can spot a cycle. The pop at the end lets one message be used twice side by
        // side without being taken for a cycle.
        active_.push_back(&message);
        for (const auto& element : message.value) {
            if (const auto* text = std::get_if<std::string>(&element)) {
                out += *text;
            } else if (const auto* literal = std::get_if<syntax::Literal>(&element)) {
                out += literal->text;
            } else if (const auto* variable = std::get_if<syntax::Variable>(&element)) {
                variable_value(variable->name, out);
            } else {
                reference(std::get<syntax::MessageReference>(element).id, out);
            }
        }
        active_.pop_back();
    }

    [[nodiscard]] const std::vector<std::string>& errors() const { return errors_; }

private:
    void variable_value(const std::string& name, std::string& out) {
        const auto arg = std::find_if(args_.begin(), args_.end(), [&](const auto& a) { return a.first == name; });
        if (arg == args_.end()) {
            errors_.push_back("Unknown variable: $" + name);
            out += "{$" + name + "}";
            return;
        }
        out += value_text(arg->second);
    }

    // Searches the same bundle alone, so a reference does not fall back to another language. With
    // loop = {loop} the message is already on the stack when its own reference is met, so "{loop}"
    // is written and the recursion stops.
    void reference(const std::string& id, std::string& out) {
        const auto found = bundle_.messages.find(id);
        if (found == bundle_.messages.end()) {
            errors_.push_back("Unknown message: " + id);
            out += "{" + id + "}";
            return;
        }
        if (std::find(active_.begin(), active_.end(), &found->second) != active_.end()) {
            errors_.push_back("Cyclic reference: " + id);
            out += "{" + id + "}";
            return;
        }
        format(found->second, out);
    }

    const Bundle& bundle_;
    const Args& args_;
    std::vector<const syntax::Message*> active_;
    std::vector<std::string> errors_;
};

std::string describe(const std::vector<std::string>& errors) {
    std::string out = "[\n";
    for (const auto& error : errors) {
        out += "    " + error + ",\n";
    }
    out += "]";
    return out;
}

}  // namespace

Resources& Resources::instance() {
    static Resources resources;
    return resources;
}

std::expected<void, TOLMENError> Resources::add_resource(std::string_view tag, std::string_view text) {
    std::lock_guard lock(mutex_);
    if (auto id = langid::parse(tag); !id) {
        return std::unexpected(TOLMENError(errors::TOLMENErrorKind::Locale, id.error(),
                                           ::errors::share(::errors::TextError(id.error()))));
    }
    // Catalogs registered before for the tag keep their place ahead of this one.
    load_pending(std::string(tag));
    return parse_into(tag, text);
}

std::expected<void, TOLMENError> Resources::add_resource_lazily(std::string_view tag, std::string_view text) {
    std::lock_guard lock(mutex_);
    if (auto id = langid::parse(tag); !id) {
        return std::unexpected(TOLMENError(errors::TOLMENErrorKind::Locale, id.error(),
                                           ::errors::share(::errors::TextError(id.error()))));
    }
    pending_[std::string(tag)].push_back(text);
    // The tag is listed before anything is parsed, so a language with queued catalogs can be
    // chosen. It also means that parse_into, run from load_pending, finds the tag present and does
    // not grow languages_ while find iterates over it.
    if (std::find(languages_.begin(), languages_.end(), tag) == languages_.end()) {
        languages_.emplace_back(tag);
    }
    return {};
}

void Resources::load_pending(const std::string& tag) {
    const auto it = pending_.find(tag);
    if (it == pending_.end()) {
        return;
    }
    // The queue entry is taken out before parsing, so its texts are parsed once and a faulty
    // catalog is reported a single time.
    const std::vector<std::string_view> texts = std::move(it->second);
    pending_.erase(it);
    for (const std::string_view text : texts) {
        if (auto parsed = parse_into(tag, text); !parsed) {
            const std::string line =
                fmt::format("Error loading the message catalog, language: {}: {}\n", tag, parsed.error().text());
            std::fputs(line.c_str(), stderr);
        }
    }
}

std::expected<void, TOLMENError> Resources::parse_into(std::string_view tag, std::string_view text) {
    syntax::Resource resource = syntax::parse(text);
    if (!resource.errors.empty()) {
        std::string description;
        for (const auto& error : resource.errors) {
            description += fmt::format("Parse error {} in ({}, {})", error.kind, error.start, error.end);
        }
        return std::unexpected(TOLMENError(errors::TOLMENErrorKind::Parse, std::move(description)));
    }
    // The bundle is created after the error check, so a catalog with syntax errors leaves no trace
    // in the store.
    Bundle& bundle = bundles_[std::string(tag)];
    std::string clashes;
    for (auto& message : resource.messages) {
        // try_emplace leaves its arguments unmoved when the key exists, so message.id can still be
        // read for the clash text. The id is a separate copy because the whole message is moved in
        // the same call.
        auto id = message.id;
        if (!bundle.messages.try_emplace(std::move(id), std::move(message)).second) {
            clashes += "Overriding error message, " + message.id;
        }
    }
    // Returns before the tag is listed: the new messages stay in the bundle, but a tag not listed
    // earlier does not become a language to choose or fall back to.
    if (!clashes.empty()) {
        return std::unexpected(TOLMENError(errors::TOLMENErrorKind::Fluent, std::move(clashes)));
    }
    if (std::find(languages_.begin(), languages_.end(), tag) == languages_.end()) {
        languages_.emplace_back(tag);
    }
    return {};
}

void Resources::choose_language() {
    // With no language registered the choice stays open, so an early lookup does not fix it.
    if (!chosen_.empty() || languages_.empty()) {
        return;
    }
    if (!user_tag_) {
        user_tag_ = langid::user_locale_tag();
    }
    if (user_tag_->size() >= 2) {
        // The two-character prefix is compared with whole registered tags: "ru-RU" and "rus" both
        // become "ru", which matches a catalog registered as "ru" but not one registered as
        // "ru-RU".
        const std::string_view prefix = std::string_view(*user_tag_).substr(0, 2);
        if (std::find(languages_.begin(), languages_.end(), prefix) != languages_.end()) {
            chosen_ = prefix;
            return;
        }
    }
    if (std::find(languages_.begin(), languages_.end(), "en") != languages_.end()) {
        chosen_ = "en";
        return;
    }
    chosen_ = languages_.front();
}

const syntax::Message* Resources::find(std::string_view key, const Bundle** bundle) {
    const std::string id(key);
    auto in = [&](const std::string& tag) -> const syntax::Message* {
        load_pending(tag);
        const auto b = bundles_.find(tag);
        if (b == bundles_.end()) {
            return nullptr;
        }
        const auto m = b->second.messages.find(id);
        if (m == b->second.messages.end()) {
            return nullptr;
        }
        *bundle = &b->second;
        return &m->second;
    };
    if (const auto* message = in(chosen_)) {
        return message;
    }
    for (const auto& tag : languages_) {
        if (tag == chosen_) {
            continue;
        }
        if (const auto* message = in(tag)) {
            return message;
        }
    }
    return nullptr;
}

std::string Resources::lookup(std::string_view key, const Args& args) {
    std::lock_guard lock(mutex_);
    choose_language();
    // Doubled braces stand for literal ones in fmt: chosen "ru" and key "abc" give "ru: {abc}".
    const std::string fallback = fmt::format("{}: {{{}}}", chosen_, key);
    const Bundle* bundle = nullptr;
    const syntax::Message* message = find(key, &bundle);
    if (message == nullptr || message->value.empty()) {
        return fallback;
    }
    // The formatter keeps references to the bundle and the arguments; the bundle cannot change
    // under it because the mutex is held until the text is built.
    Formatter formatter(*bundle, args);
    std::string out;
    formatter.format(*message, out);
    if (!formatter.errors().empty()) {
        const std::string line = fmt::format("Error formatting string, language: {}, string_id: {}, errors: {}\n",
                                             chosen_, key, describe(formatter.errors()));
        std::fputs(line.c_str(), stderr);
        return out.empty() ? fallback : out;
    }
    return out;
}

void Resources::reset() {
    std::lock_guard lock(mutex_);
    bundles_.clear();
    pending_.clear();
    languages_.clear();
    chosen_.clear();
    user_tag_.reset();
}

}  // namespace tolmen::resources
