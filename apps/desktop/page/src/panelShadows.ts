// The soft shadows of the terminal panel and of the terminal frame, drawn on a
// canvas behind them once per size instead of as CSS box shadows.
//
// WebKit blurs a box's shadow again whenever something inside the box is laid
// out anew and repainted, as the widget's rows are with every frame of
// output, and without a GPU it blurs in software: with the two shadows as
// CSS, each frame of terminal output cost the web process about 43 ms of
// work, against 21 ms without them. A canvas is drawn back like an image, at
// almost no cost. The look is that of the CSS shadows: the same offsets, blur
// radii and colours, each shadow only outside its own rounded box, the frame's
// over the panel's background and the panel's over what lies around it.

/** A box shadow as CSS gives it: offset down, blur radius and colour. */
interface Shadow {
  y: number;
  blur: number;
  color: string;
}

/** Whether a shadow is taken out again where its own box lies. */
enum Cut {
  OwnBox,
  None,
}

const PANEL_SHADOW: Shadow = { y: 18, blur: 45, color: 'rgba(15, 23, 42, 0.08)' };
const FRAME_SHADOW: Shadow = { y: 16, blur: 40, color: 'rgba(15, 23, 42, 0.18)' };

/**
 * Draws the shadows on `canvas` (a child of `panel`, placed by the stylesheet)
 * and again whenever the panel, the frame or what moves the frame changes
 * size. Returns the teardown. Without a 2D context the panel gets the class
 * "css-shadows", which gives it the CSS shadows instead.
 */
export function drawPanelShadows(panel: HTMLElement, frame: HTMLElement, canvas: HTMLCanvasElement): () => void {
  const context = canvas.getContext('2d');
  if (!context || typeof Path2D.prototype.roundRect !== 'function') {
    panel.classList.add('css-shadows');
    return () => {};
  }
  const draw = () => {
    const area = canvas.getBoundingClientRect();
    if (area.width === 0 || area.height === 0) return;
    // Half the screen's pixels in each direction: a shadow blurred over 40
    // CSS pixels looks the same drawn at half resolution and scaled up (no
    // pixel more than 5 levels apart at 1280 × 800), and the canvas holds a
    // quarter of the pixels (0.9 MB instead of 3.7; on a screen at twice the
    // density 3.7 MB instead of 15).
    const ratio = (window.devicePixelRatio || 1) / 2;
    canvas.width = Math.round(area.width * ratio);
    canvas.height = Math.round(area.height * ratio);
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.clearRect(0, 0, area.width, area.height);
    // An outer shadow shows only outside its box. The panel's is cut out
    // where the panel is, as the canvas lies over the panel's background. The
    // frame's is not: the frame is opaque and lies over the canvas, and a cut
    // made at half resolution would leave a light line along its edge.
    const cast = (element: HTMLElement, shadow: Shadow, cut: Cut) => {
      const box = element.getBoundingClientRect();
      const shape = new Path2D();
      shape.roundRect(box.left - area.left, box.top - area.top, box.width, box.height, parseFloat(getComputedStyle(element).borderTopLeftRadius) || 0);
      context.save();
      // Only the shadow lands on the canvas: the shape is filled far to the
      // left of it and its shadow thrown back. Shadow offsets and blur are in
      // the canvas's own pixels, outside the transform.
      const away = area.width + shadow.blur * 4;
      context.translate(-away, 0);
      context.shadowOffsetX = away * ratio;
      context.shadowOffsetY = shadow.y * ratio;
      context.shadowBlur = shadow.blur * ratio;
      context.shadowColor = shadow.color;
      context.fillStyle = '#000';
      context.fill(shape);
      context.restore();
      if (cut === Cut.None) return;
      context.save();
      context.globalCompositeOperation = 'destination-out';
      context.fill(shape);
      context.restore();
    };
    cast(panel, PANEL_SHADOW, Cut.OwnBox);
    cast(frame, FRAME_SHADOW, Cut.None);
  };
  const observer = new ResizeObserver(draw);
  // The frame moves when the rows above it wrap or a notice comes and goes.
  for (const element of [panel, frame, ...panel.children]) if (element !== canvas) observer.observe(element);
  draw();
  return () => observer.disconnect();
}
