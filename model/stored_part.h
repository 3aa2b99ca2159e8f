#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "model/errors.h"

namespace recorder {

// An optional part of a record (a call's transcript, its insights) that a file may give as JSON text:
// the text is kept and read only when something looks at the part, so that a long history loads
// without building thousands of transcripts it does not show yet. Copies share the text and what
// was read from it; the part itself never changes, it is replaced. Text that turns out unreadable
// counts as no value.
template <class Record>
class StoredPart {
public:
    // Reads the text; throws on text that is not a valid Record.
    using Reader = Record (*)(std::string_view);

    StoredPart() = default;
    StoredPart(std::nullopt_t) {}
    StoredPart(Record value) : state_(std::make_shared<State>()) {
        state_->value = std::move(value);
        state_->read = true;
    }
    StoredPart(const std::optional<Record>& value) {
        if (value) *this = *value;
    }

    // text lies within the bytes that keeper holds.
    static StoredPart fromText(std::shared_ptr<const void> keeper, std::string_view text, Reader reader) {
        StoredPart part;
        part.state_ = std::make_shared<State>();
        part.state_->keeper = std::move(keeper);
        part.state_->text = text;
        part.state_->reader = reader;
        return part;
    }

    // These read the text once and keep what they read.
    bool has_value() const { return value() != nullptr; }
    explicit operator bool() const { return has_value(); }
    const Record& operator*() const { return *value(); }
    const Record* operator->() const { return value(); }

    void reset() { state_.reset(); }

    // Hands the value to use, if there is one, without keeping it when it had to be read from the
    // text: for the JSON forms, written once per change, that need not stay in memory. Returns whether
    // there was a value.
    template <class Use>
    bool peek(Use&& use) const {
        if (!state_) return false;
        std::shared_ptr<const void> keeper;
        std::string_view text;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->read) {
                if (!state_->value) return false;
                use(*state_->value);
                return true;
            }
            keeper = state_->keeper;
            text = state_->text;
        }
        std::optional<Record> read = readText(state_->reader, text);
        if (!read) return false;
        use(*read);
        return true;
    }

    bool operator==(const StoredPart& other) const {
        if (state_ == other.state_) return true;
        const Record* mine = value();
        const Record* theirs = other.value();
        if (!mine || !theirs) return !mine && !theirs;
        return *mine == *theirs;
    }

private:
    struct State {
        std::mutex mutex;
        bool read = false;
        std::optional<Record> value;
        std::shared_ptr<const void> keeper;
        std::string_view text;
        Reader reader = nullptr;
    };

    static std::optional<Record> readText(Reader reader, std::string_view text) {
        try {
            return reader(text);
        } catch (const DecodingError&) {
            return std::nullopt;
        }
    }

    const Record* value() const {
        if (!state_) return nullptr;
        std::lock_guard lock(state_->mutex);
        if (!state_->read) {
            state_->value = readText(state_->reader, state_->text);
            state_->read = true;
            // The file's bytes are needed no longer by this part.
            state_->keeper.reset();
            state_->text = {};
        }
        return state_->value ? &*state_->value : nullptr;
    }

    std::shared_ptr<State> state_;
};

}  // namespace recorder
