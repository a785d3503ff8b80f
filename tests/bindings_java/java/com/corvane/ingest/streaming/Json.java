package com.corvane.ingest.streaming;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * A small strict JSON reader for the tests: objects become LinkedHashMap,
 * arrays ArrayList, numbers Long (or Double with a fraction or exponent).
 */
final class Json {
  private final String text;
  private int pos;

  private Json(String text) {
    this.text = text;
  }

  static Object parse(String text) {
    if (text == null) throw new IllegalArgumentException("null JSON text");
    Json reader = new Json(text);
    Object value = reader.value();
    reader.blanks();
    if (reader.pos != text.length()) throw reader.fail("trailing text");
    return value;
  }

  @SuppressWarnings("unchecked")
  static Map<String, Object> object(String text) {
    return (Map<String, Object>) parse(text);
  }

  private IllegalArgumentException fail(String what) {
    return new IllegalArgumentException(what + " at " + pos + " in " + text);
  }

  private void blanks() {
    while (pos < text.length() && " \t\r\n".indexOf(text.charAt(pos)) >= 0) pos++;
  }

  private void expect(char c) {
    blanks();
    if (pos >= text.length() || text.charAt(pos) != c) throw fail("expected " + c);
    pos++;
  }

  private boolean literal(String word) {
    if (text.startsWith(word, pos)) {
      pos += word.length();
      return true;
    }
    return false;
  }

  private Object value() {
    blanks();
    if (pos >= text.length()) throw fail("unexpected end");
    char c = text.charAt(pos);
    if (c == '{') {
      pos++;
      Map<String, Object> out = new LinkedHashMap<>();
      blanks();
      if (text.charAt(pos) == '}') {
        pos++;
        return out;
      }
      do {
        blanks();
        String key = string();
        expect(':');
        if (out.put(key, value()) != null) throw fail("repeated key " + key);
        blanks();
      } while (pos < text.length() && text.charAt(pos++) == ',');
      if (text.charAt(pos - 1) != '}') throw fail("expected }");
      return out;
    }
    if (c == '[') {
      pos++;
      List<Object> out = new ArrayList<>();
      blanks();
      if (text.charAt(pos) == ']') {
        pos++;
        return out;
      }
      do {
        out.add(value());
        blanks();
      } while (pos < text.length() && text.charAt(pos++) == ',');
      if (text.charAt(pos - 1) != ']') throw fail("expected ]");
      return out;
    }
    if (c == '"') return string();
    if (literal("null")) return null;
    if (literal("true")) return Boolean.TRUE;
    if (literal("false")) return Boolean.FALSE;
    int start = pos;
    while (pos < text.length() && "+-0123456789.eE".indexOf(text.charAt(pos)) >= 0) pos++;
    String number = text.substring(start, pos);
    if (number.isEmpty()) throw fail("unexpected character");
    if (number.matches("-?\\d+")) return Long.parseLong(number);
    return Double.parseDouble(number);
  }

  private String string() {
    if (text.charAt(pos) != '"') throw fail("expected a string");
    pos++;
    StringBuilder out = new StringBuilder();
    while (true) {
      if (pos >= text.length()) throw fail("unterminated string");
      char c = text.charAt(pos++);
      if (c == '"') return out.toString();
      if (c < 0x20) throw fail("control character in string");
      if (c != '\\') {
        out.append(c);
        continue;
      }
      char e = text.charAt(pos++);
      switch (e) {
        case '"', '\\', '/' -> out.append(e);
        case 'b' -> out.append('\b');
        case 'f' -> out.append('\f');
        case 'n' -> out.append('\n');
        case 'r' -> out.append('\r');
        case 't' -> out.append('\t');
        case 'u' -> {
          out.append((char) Integer.parseInt(text.substring(pos, pos + 4), 16));
          pos += 4;
        }
        default -> throw fail("bad escape");
      }
    }
  }
}
