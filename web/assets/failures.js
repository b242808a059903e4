// What went wrong, in words a listener understands.
//
// A media element reports little: "media error 4" for an address that was
// refused, a name that does not resolve, a server that is down and a file it
// cannot decode alike. For a remote source the page asks the program's
// stream proxy what its answer for that source was (GET /failure, readable
// by the app's own pages only); a local file read through the asset scheme
// tells by its status whether it lies outside the folders the program may
// read (403, with those folders) or is not there at all (404).

/** A media element's error code as the reason a song could not be played. */
export function describeMediaError(code, local = false) {
  const what = local ? "The file" : "The source";
  switch (code) {
    case 1:
      return `${what} was not loaded: loading was stopped`;
    case 2:
      return `${what} could not be read to the end`;
    case 3:
    case 4:
      return `${what} cannot be decoded: it is not audio the player can play`;
    default:
      return `${what} cannot be played (media error ${code})`;
  }
}

const STATUS_WORDS = [
  [(status) => status === 404 || status === 410, "The server has no such file"],
  [(status) => status === 401 || status === 403, "The server refused access to the file"],
  [(status) => status === 429, "The server is asked too often; try again later"],
  [(status) => status >= 500, "The server failed to send the file"],
  [(status) => status >= 400, "The server refused the request"],
];

/**
 * The stream proxy's record of a failed source, {status, error}, in words;
 * null when it has none (the source arrived, so the element could not
 * decode it).
 */
export function describeStreamFailure(failure) {
  if (!failure || typeof failure !== "object" || !Number.isInteger(failure.status)) return null;
  const { status } = failure;
  const error = String(failure.error ?? "");
  if (status === 400) {
    if (error.startsWith("Invalid URL scheme")) return "Only web addresses (http or https) can be played";
    return "The address is not a valid web address";
  }
  if (status === 403 && !error.startsWith("the server answered")) {
    return "The address is on this computer or a private network, where the player does not fetch";
  }
  if (status === 502 && error.startsWith("Upstream")) {
    const detail = error.replace(/^Upstream (HEAD )?error: /, "");
    if (/dns error|resolve|Name or service not known|No IP address/i.test(detail)) {
      return "The server's name cannot be found";
    }
    if (detail.startsWith("timeout")) return "The server did not answer in time";
    if (detail.startsWith("connect")) return "The server cannot be reached: it refused the connection or is down";
    if (detail.startsWith("redirect")) return "The server sent the player on to an address it may not fetch";
    if (detail.startsWith("body")) return "The transfer broke off";
    return "The server cannot be reached";
  }
  const answered = /^the server answered (\d{3}.*)$/.exec(error);
  for (const [matches, words] of STATUS_WORDS) {
    if (matches(status)) return `${words} (${answered ? answered[1] : status})`;
  }
  return `The source cannot be played (${status})`;
}

/**
 * Asks the stream proxy on `port` why `location` failed: its record, or
 * null when it has none or cannot be asked.
 */
export async function askStreamFailure(port, location, fetchImpl = fetch) {
  if (!Number.isInteger(port)) return null;
  try {
    const response = await fetchImpl(`http://127.0.0.1:${port}/failure?url=${encodeURIComponent(location)}`);
    if (!response.ok) return null;
    return await response.json();
  } catch {
    return null;
  }
}

/**
 * The asset scheme's refusal of a local file ({status, error, folders}) in
 * words, naming the folders the program may read when the file lies outside
 * them.
 */
export function describeFileRefusal(status, answer, path) {
  if (status === 403) {
    const folders = Array.isArray(answer && answer.folders) ? answer.folders : [];
    const where = folders.length > 0 ? ` (${folders.join(", ")})` : "";
    return `${path} is outside the folders Melvra may read${where}: choose it with "Open file" to play it`;
  }
  if (status === 404) return `There is no file at ${path}`;
  if (status === 400) return `${path} is not a full path: give it starting with /`;
  return `The file cannot be read (${status})`;
}
