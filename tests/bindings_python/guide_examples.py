"""The examples of a guide in docs/: each is a fenced code block right after a
line `<!-- example: FILE -->`, which names the file the guide tells the reader
to save it as."""

import re

_EXAMPLE = re.compile(r"^<!-- example: (\S+) -->\n```[a-z]*\n(.*?)^```$", re.M | re.S)


def examples_in(markdown_path):
    """{file name: source text} of every example of the guide, in order."""
    with open(markdown_path, encoding="utf-8") as guide:
        text = guide.read()
    examples = {}
    for match in _EXAMPLE.finditer(text):
        name, source = match.group(1), match.group(2)
        if name in examples:
            raise ValueError(f"{markdown_path}: two examples named {name}")
        examples[name] = source
    # A marker whose block was not found (a typo in the fence, say) must not
    # quietly drop its example.
    markers = len(re.findall(r"^<!-- example: ", text, re.M))
    if markers != len(examples):
        raise ValueError(f"{markdown_path}: {markers} example markers, {len(examples)} examples")
    return examples


def write_examples(markdown_path, directory):
    """Writes every example of the guide into `directory`; their names."""
    examples = examples_in(markdown_path)
    for name, source in examples.items():
        with open(f"{directory}/{name}", "w", encoding="utf-8") as out:
            out.write(source)
    return list(examples)
