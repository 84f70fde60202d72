"""Encodes and decodes the health nanoapp's messages with Google protobuf, from the same schema.

Usage: health_messages.py <dir of health_pb2.py> encode|decode
  encode: stdin lines of JSON {"message": name, "fields": {...}} -> stdout lines of hex bytes
  decode: stdin lines "<name> <hex>" -> one stdout line per message of the fields present, as
          space-separated name=value pairs; elements of repeated messages are named
          "<field>.<index>.<subfield>", floats are printed exactly (repr of the widened value)
"""
import json
import sys


def flatten(message, prefix=""):
    pairs = []
    for field, value in message.ListFields():
        name = prefix + field.name
        if field.label == field.LABEL_REPEATED:
            for i, element in enumerate(value):
                pairs += flatten(element, "%s.%d." % (name, i))
        elif field.type == field.TYPE_MESSAGE:
            pairs += flatten(value, name + ".")
            pairs.append((name, "present"))
        else:
            pairs.append((name, repr(value)))
    return pairs


def main():
    sys.path.insert(0, sys.argv[1])
    import health_pb2  # noqa: E402  (generated into the build tree)
    from google.protobuf import json_format

    mode = sys.argv[2]
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        if mode == "encode":
            request = json.loads(line)
            message = getattr(health_pb2, request["message"])()
            json_format.ParseDict(request["fields"], message)
            print(message.SerializeToString().hex())
        else:
            name, _, hex_bytes = line.partition(" ")
            message = getattr(health_pb2, name)()
            message.ParseFromString(bytes.fromhex(hex_bytes))
            print(" ".join("%s=%s" % pair for pair in flatten(message)))


if __name__ == "__main__":
    main()
