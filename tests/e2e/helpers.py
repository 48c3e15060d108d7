"""Small helpers shared by the end-to-end tests."""


def report(*messages):
    """The error report of a failed command: the message, then its causes."""
    head, causes = messages[0], messages[1:]
    text = f"Error: {head}\n"
    if len(causes) == 1:
        text += f"\nCaused by:\n    {causes[0]}\n"
    elif causes:
        text += "\nCaused by:\n" + "".join(f"{i:>5}: {c}\n" for i, c in enumerate(causes))
    return text
