// Cuts a byte stream into lines at "\n". A read of a pipe ends wherever the kernel stopped, so a
// line may arrive in several chunks, a chunk may hold several lines, and a UTF-8 character may be
// cut in two; bytes are therefore kept until their line is complete and decoded only then.

/** The longest line kept by default: far above any event the agent writes. */
export const DEFAULT_MAX_LINE_BYTES = 4 * 1024 * 1024;

export class LineSplitter {
  private pieces: Buffer[] = [];
  private pendingBytes = 0;
  private discarding = false;

  /**
   * @param onLine called with each complete line, without its "\n".
   * @param onOverflow called once for a line that grows past `maxLineBytes`; its bytes are
   *   dropped up to and including its "\n", and splitting goes on after it.
   */
  constructor(
    private readonly onLine: (line: string) => void,
    private readonly onOverflow: (bytes: number) => void = () => {},
    private readonly maxLineBytes = DEFAULT_MAX_LINE_BYTES,
  ) {}

  push(chunk: Buffer): void {
    let start = 0;
    let end = chunk.indexOf(0x0a);
    while (end !== -1) {
      if (this.discarding) {
        this.discarding = false;
      } else if (this.pieces.length === 0) {
        this.onLine(chunk.toString('utf8', start, end));
      } else {
        this.pieces.push(chunk.subarray(start, end));
        const line = Buffer.concat(this.pieces, this.pendingBytes + end - start).toString('utf8');
        this.pieces = [];
        this.pendingBytes = 0;
        this.onLine(line);
      }
      start = end + 1;
      end = chunk.indexOf(0x0a, start);
    }
    if (start === chunk.length || this.discarding) return;
    this.pendingBytes += chunk.length - start;
    if (this.pendingBytes > this.maxLineBytes) {
      const bytes = this.pendingBytes;
      this.pieces = [];
      this.pendingBytes = 0;
      this.discarding = true;
      this.onOverflow(bytes);
      return;
    }
    this.pieces.push(chunk.subarray(start));
  }

  /** Ends the stream: returns the bytes after the last "\n" as text, or undefined when none. */
  end(): string | undefined {
    const rest = this.pieces.length === 0 ? undefined : Buffer.concat(this.pieces).toString('utf8');
    this.pieces = [];
    this.pendingBytes = 0;
    this.discarding = false;
    return rest;
  }
}
