// Texts built piece by piece for the operator's view of both programs: the
// status line and the metrics text in the Prometheus text exposition format.
// Every text taken from outside (addresses, actions, script names) is shown
// as printable ASCII: a newline could forge a second line, and a byte of a
// UTF-8 character cut at its field's end would make the metrics text invalid
// UTF-8, which a scraper refuses whole.
#pragma once

#include <cstddef>
#include <string>

namespace varo {

// Appends to one string reserved once: each piece is formatted in place
// instead of by a chain of temporary strings.
class TextBuilder {
  public:
    explicit TextBuilder(std::size_t room) { text_.reserve(room); }

    void append(const char* text) __attribute__((noinline));
    void appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // At most `size` bytes of `field`, up to its zero: a field filled without
    // its zero still ends there. Bytes outside printable ASCII become '?'.
    void append_shown(const char* field, std::size_t size);
    // The same field as a metric's label value: quotes, backslashes and
    // newlines are escaped so that the format reads them back, and the other
    // bytes are shown as append_shown shows them.
    void append_label_value(const char* field, std::size_t size);

    std::string& text() { return text_; }

  private:
    std::string text_;
};

// A metric family's help and type lines.
void append_metric_family(TextBuilder& out, const char* name, const char* type, const char* help);

// A sample without labels: "NAME VALUE" and a newline.
void append_sample(TextBuilder& out, const char* name, long long value);

// A metric family of one sample without labels: its help and type lines,
// then the sample, so that its name is given once.
void append_metric(TextBuilder& out, const char* name, const char* type, const char* help,
                   long long value);

}  // namespace varo
