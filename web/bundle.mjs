// The waveform viewer the live page loads: the whole of seisplotjs, with the
// packages it imports, as one ES module a browser takes without a network.
export * from "seisplotjs";
