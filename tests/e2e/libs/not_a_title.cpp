// A shared library that is not a title library: it has no title record.
extern "C" {
__attribute__((visibility("default"))) extern const int not_a_title_library;
const int not_a_title_library = 1;
}
