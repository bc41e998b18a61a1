/*
 * Checks the display text of each QuilloError kind, a fixed prefix followed by the given text, and
 * that from_errno builds an io error from the system's message for the errno value.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"

namespace pebblet {
namespace {

TEST(QuilloError, DisplayTexts) {
  struct Case {
    QuilloError error;
    const char* text;
  };
  // The message kind displays with the xdg path error prefix whatever its text, and an http status
  // with an empty body keeps its trailing separator.
  const Case cases[] = {
      {QuilloError::io("No such file or directory (os error 2)"),
       "io error: No such file or directory (os error 2)"},
      {QuilloError::json("missing field `openai`"), "json error: missing field `openai`"},
      {QuilloError::http("Couldn't connect to server"), "http error: Couldn't connect to server"},
      {QuilloError::http_status(401, "Unauthorized"), "http status 401: Unauthorized"},
      {QuilloError::http_status(503, ""), "http status 503: "},
      {QuilloError::sqlite("database is locked"), "sqlite error: database is locked"},
      {QuilloError::message("missing proxy credentials"),
       "xdg path error: missing proxy credentials"},
      {QuilloError::unsupported_mime("audio/flac"), "unsupported mime type: audio/flac"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(QuilloError, FromErrnoUsesTheSystemMessage) {
  EXPECT_EQ(QuilloError::from_errno(ENOENT).display(),
            "io error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pebblet
