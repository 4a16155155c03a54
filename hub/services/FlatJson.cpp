/*
 * Parses a flat JSON object in one pass from left to right. ReadFlatJson drives a Reader that
 * holds the text and a position, and the first part that does not fit ends the parse with no
 * result, so pairs already read are never returned alone.
 */
#include "hub/services/FlatJson.h"

namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    void skipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\r' || text_[pos_] == '\n')) {
            ++pos_;
        }
    }
    // Moves past the character only on a match, so a caller can try one character and then
    // another.
    bool take(char c) {
        skipSpace();
        if (pos_ >= text_.size() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    std::optional<std::string> quoted() {
        if (!take('"')) return std::nullopt;
        const std::size_t end = text_.find('"', pos_);
        if (end == std::string_view::npos) return std::nullopt;
        std::string value(text_.substr(pos_, end - pos_));
        pos_ = end + 1;
        return value;
    }
    bool atEnd() {
        skipSpace();
        return pos_ == text_.size();
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::vector<FlatJsonPair>> ReadFlatJson(std::string_view text) {
    Reader reader(text);
    std::vector<FlatJsonPair> pairs;
    if (!reader.take('{')) return std::nullopt;
    if (!reader.take('}')) {
        do {
            std::optional<std::string> name = reader.quoted();
            if (!name || !reader.take(':')) return std::nullopt;
            std::optional<std::string> value = reader.quoted();
            if (!value) return std::nullopt;
            pairs.push_back({std::move(*name), std::move(*value)});
        } while (reader.take(','));
        if (!reader.take('}')) return std::nullopt;
    }
    // Anything but blanks after the closing brace refuses the whole text.
    if (!reader.atEnd()) return std::nullopt;
    return pairs;
}
