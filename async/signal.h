#pragma once

#include <functional>
#include <map>
#include <memory>

namespace recorder {

// A notification without payload. Subscribers are called in the order they
// subscribed; a Subscription ends its own when it goes.
class Signal {
public:
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&&) noexcept = default;
        ~Subscription() { reset(); }

        void reset() {
            if (auto handlers = handlers_.lock()) handlers->erase(key_);
            handlers_.reset();
        }

    private:
        friend class Signal;
        using Handlers = std::map<unsigned long, std::function<void()>>;
        Subscription(std::weak_ptr<Handlers> handlers, unsigned long key)
            : handlers_(std::move(handlers)), key_(key) {}
        std::weak_ptr<Handlers> handlers_;
        unsigned long key_ = 0;
    };

    [[nodiscard]] Subscription subscribe(std::function<void()> handler) {
        auto key = next_++;
        handlers_->emplace(key, std::move(handler));
        return Subscription(handlers_, key);
    }

    void emit() const {
        // A handler may subscribe or unsubscribe; walk a snapshot of the keys.
        auto handlers = handlers_;
        for (unsigned long key = 0; key < next_; ++key) {
            auto it = handlers->find(key);
            if (it != handlers->end()) {
                auto handler = it->second;
                handler();
            }
        }
    }

private:
    std::shared_ptr<Subscription::Handlers> handlers_ = std::make_shared<Subscription::Handlers>();
    unsigned long next_ = 0;
};

}  // namespace recorder
