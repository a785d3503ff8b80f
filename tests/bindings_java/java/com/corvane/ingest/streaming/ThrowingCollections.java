package com.corvane.ingest.streaming;

import java.util.AbstractList;
import java.util.AbstractMap;
import java.util.List;
import java.util.Map;
import java.util.Set;

/** A map and a list whose methods throw, as a host's faulty argument would. */
final class ThrowingCollections {
  private ThrowingCollections() {}

  /** Throws IllegalStateException(message) from entrySet. */
  static Map<String, String> mapThrowingOnEntrySet(String message) {
    return new AbstractMap<>() {
      @Override
      public Set<Map.Entry<String, String>> entrySet() {
        throw new IllegalStateException(message);
      }
    };
  }

  /** Has `size` items and throws UnsupportedOperationException(message) from get. */
  static List<String> listThrowingOnGet(int size, String message) {
    return new AbstractList<>() {
      @Override
      public String get(int index) {
        throw new UnsupportedOperationException(message);
      }

      @Override
      public int size() {
        return size;
      }
    };
  }
}
